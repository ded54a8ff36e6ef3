#pragma once

// Generated channel databases for the search's benchmarks: one channel of n messages in a
// store, made from a fixed seed through the store's own insert path (so the search side
// tables are filled as the store fills them). Nothing is checked in; every run makes its
// data again.
//
// Texts are words drawn from a Zipf distribution over a fixed vocabulary, plus planted
// terms that occur in an exact number of messages; 5% of the messages carry one or two
// attachments of mixed extensions, 1% mention the local account; 20 authors; creation
// times spread over 365 days, in storage order with a little jitter.

#include "quorapp/client_backend/client_backend.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quor::searchgen {

// A term planted in exactly `share` of the messages (rounded down), or, when `count` is
// not negative, in exactly `count` messages.
struct PlantedTerm {
  std::string term;
  double share = 0;
  int count = -1;
};

struct Options {
  int messages = 10000;
  uint64_t seed = 43;
  int days = 365;
  int authors = 20;
  int vocabulary = 5000;
  double attachmentShare = 0.05;
  double mentionShare = 0.01;
  std::vector<PlantedTerm> planted = {{"plantedone", 0.01}, {"plantedtenth", 0.001}};
  // Messages stored per write.
  int batch = 5000;
};

// What was written.
struct Channel {
  std::shared_ptr<client_backend::ChannelRow> row;
  uint64_t firstTime = 0;  // ms
  uint64_t lastTime = 0;   // ms
  int messages = 0;
  int attachments = 0;             // search_attachment rows
  int messagesWithAttachments = 0;
  int mentions = 0;                // messages that mention the local account
  std::map<std::string, int> plantedHits;  // messages holding each planted term
};

// The local account the generator stores (and mentions).
Bytes LocalAccountId();

// Stores the local account (once per store) and one channel of `options.messages` messages
// in `store`, channel id from `channelNumber`. The side tables end current (applied 2).
// Failures of the store are returned.
Result<Channel> GenerateChannel(client_backend::ClientBackend& store, const Options& options,
                                int channelNumber = 1);

// Writes `options.messages` messages into the channel `row`, which the store already
// holds (its database is made on the first write); mentions name `localAccount`. The
// random draws depend on the seed and `channelNumber`.
Result<Channel> GenerateMessages(client_backend::ClientBackend& store, const Options& options,
                                 std::shared_ptr<client_backend::ChannelRow> row,
                                 BytesView localAccount, int channelNumber);

// The author id of generated message i: one of `authors` accounts.
Bytes AuthorId(int i, int authors);

}  // namespace quor::searchgen
