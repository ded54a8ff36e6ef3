#pragma once

// A whole generated store for the search's benchmarks: the account "alice" on an
// in-process loopback messaging server, organisations and channels made through the
// application object, the account stopped, the messages written into the channel
// databases through the store's insert path (search_gen.h), and the account started
// again. Made from a fixed seed at every run; nothing is checked in.

#include "bench/search_gen/search_gen.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/storage/storage.h"
#include "testing/app/local_account.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quor::searchgen {

struct StoreOptions {
  int orgs = 4;
  int channelsPerOrg = 25;
  int messages = 1'000'000;  // over all channels, spread evenly
  uint64_t seed = 44;
  // Terms in an exact number of messages of the whole store (count), or in a share of
  // each channel's (share).
  std::vector<PlantedTerm> planted = {
      {"plantedalpha", 0, 10},          {"plantedbravo", 0, 100},
      {"plantedcharlie", 0, 1000},   {"planteddelta", 0, 10000},
      {"plantedecho", 0.1, -1},
  };
};

struct GeneratedStore {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server;
  std::shared_ptr<storage::AccountSecretStorage> secrets;
  apptesting::LocalAccount alice;
  Bytes aliceId;
  // The account, started again after the messages were written.
  std::shared_ptr<quorapp::quorAppImpl> app;
  // The channels in the order they were made, and what each got.
  std::vector<Channel> channels;
  std::map<std::string, int> plantedHits;  // over the whole store
  uint64_t firstTime = 0, lastTime = 0;    // ms
  int authors = 20;
};

// Builds the store (minutes for a million messages). Throws std::runtime_error on a
// failure. The log goes to a sink that drops it.
std::unique_ptr<GeneratedStore> GenerateStore(const StoreOptions& options);

}  // namespace quor::searchgen
