#pragma once

// The progress report of an asynchronous search, and the answers of its page and context
// requests.

#include "quorapp/client_backend/rows/message_rows.h"
#include "quorapp/search/time_spans.h"
#include "quorlib/util/bytes.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::search {

// One organisation of a search.
struct OrgOverview {
  SumT Results = 0;      // the sum of Channels
  bool Finished = false; // the organisation's result manager is done
  // Channel id (base32 user form) to its count: the finished channels with results.
  std::map<std::string, SumT> Channels;

  // " <Org <key> finished: <b> results: <n>>", then "  <Channel <id> results: <n>>" per
  // channel, joined by line breaks. For diagnostics only.
  std::string Info(std::string_view key) const;
};

// The progress report of a search.
struct Overview {
  std::string Error;      // empty while the search runs and when it succeeded
  SumT Results = 0;       // the sum of the organisations' results
  bool Finished = false;  // the search's task has ended
  // Org id (base32 user form) to its overview; absent in an overview made without a search.
  std::optional<std::map<std::string, OrgOverview>> Orgs;

  // Indented JSON (one blank per level): "error", "results", "finished", "orgs" (null when
  // absent), each organisation with "results", "finished", "channels"; map keys in
  // ascending byte order; empty maps as {}.
  std::string Json() const;
  // "<Overview finished: <b> results: <n> error: <quoted error>>". For diagnostics only.
  std::string String() const;
  // String(), then the Info block of every organisation, joined by line breaks.
  std::string Info() const;
};

// What an overview is made from: plain values copied from a search's result tree at one
// moment. Channels and organisations in the tree's order.
struct ChannelProgress {
  Bytes id;
  bool done = false;
  SumT results = 0;
};
struct OrgProgress {
  Bytes id;
  bool done = false;
  std::vector<ChannelProgress> channels;
};
struct SearchProgress {
  bool done = false;
  std::string error;  // kept only once done
  std::vector<OrgProgress> orgs;
};

// The overview of one organisation: finished as its manager; its channels that are done
// and have results, with their counts; their sum.
OrgOverview MakeOrgOverview(const OrgProgress& org);
// The overview of a search: finished as its done flag; its error only once done; every
// organisation of the tree under its id in user form; the sum of their results.
Overview MakeOverview(const SearchProgress& search);
// An overview made without a search: the error, results 0, not finished, no orgs.
Overview OverviewWithoutSearch(std::string error);

// A page of results. Error empty on success.
struct MessageResults {
  std::string Error;
  std::vector<std::shared_ptr<client_backend::MessageRow>> Messages;

  // "ERROR: <error>" when the error is set; else one line "<author>: <text> (<creation
  // time>)" per message, the author the first 10 characters of its id's user form. For
  // diagnostics only.
  std::string String() const;
};

// The messages around one message. Error empty on success.
struct MessageContext {
  std::string Error;
  std::vector<std::shared_ptr<client_backend::MessageRow>> Before;
  std::vector<std::shared_ptr<client_backend::MessageRow>> After;
};

}  // namespace quor::search
