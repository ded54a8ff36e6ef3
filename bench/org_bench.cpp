// EnumerateChannelMembers of a channel with 1,000 members, in an organisation of 2,000
// members with three member events each, through the application object's facade beside
// the two store reads it rests on (the channel's grouped member rows and the organisation's
// member rows) called directly, in the same run, as a ratio. The account is opened with
// StartUp against the loopback messaging server; the member rows are written straight into
// its store.

#include "bench/app_harness.h"
#include "bench/paired.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

namespace cb = client_backend;

constexpr int kOrgMembers = 2000;
constexpr int kEventsEach = 3;
constexpr int kChannelMembers = 1000;

Bytes IdOf(char tag, int n) {
  Bytes b(32, tag);
  b[0] = static_cast<char>(n & 0xff);
  b[1] = static_cast<char>((n >> 8) & 0xff);
  return b;
}

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server;
  std::shared_ptr<quorapp::quorAppImpl> app;
  std::shared_ptr<cb::ClientBackend> backend;
  const Bytes org = IdOf('o', 1), channel = IdOf('c', 1);

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/true);
    auto open = benchharness::OpenAlice(server);
    app = open.app;
    backend = open.backend;

    auto tx = backend->StartWriteTransaction();
    if (!tx) throw std::runtime_error(tx.error().Text());
    cb::BackendInternals inside(*backend);
    auto store = [&](std::shared_ptr<cb::Row> row) {
      if (!inside.storeRow(**tx, std::move(row))) throw std::runtime_error("storeRow failed");
    };
    auto org_row = std::make_shared<cb::OrgRow>();
    org_row->Id = org;
    org_row->Name = "bench";
    store(org_row);
    auto channel_row = std::make_shared<cb::ChannelRow>();
    channel_row->Id = channel;
    channel_row->Parent = org;
    store(channel_row);
    int n = 0;
    for (int e = 0; e < kEventsEach; ++e) {
      for (int m = 0; m < kOrgMembers; ++m) {
        auto row = std::make_shared<cb::OrgMemberEventRow>();
        row->Id = IdOf('e', ++n);
        row->Parent = org;
        row->Account = IdOf('a', m);
        row->State = e == 1 ? "a" : "m";
        row->Creation_time = 1000 + n;
        store(row);
      }
    }
    for (int m = 0; m < kChannelMembers; ++m) {
      auto row = std::make_shared<cb::ChannelMemberEventRow>();
      row->Id = IdOf('f', m);
      row->Parent = channel;
      row->Account = IdOf('a', m * 2);
      row->State = "a";
      row->Creation_time = 100000 + m;
      store(row);
    }
    if (!(*tx)->Close()) throw std::runtime_error("commit failed");
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

bool Direct(World& w) {
  auto grouped = w.backend->EnumerateRowsGrouped(
      [] { return std::make_shared<cb::ChannelMemberEventRow>(); },
      "account order by creation_time desc", "where parent = ?", {cb::OwnedArg::Blob(w.channel)});
  auto org_rows = w.backend->EnumerateRowsSimple(
      [] { return std::make_shared<cb::OrgMemberEventRow>(); },
      "where parent = ? order by creation_time desc, rowid desc", {cb::OwnedArg::Blob(w.org)});
  return grouped && org_rows && grouped->size() == kChannelMembers &&
         org_rows->size() == kOrgMembers * kEventsEach;
}

bool Facade(World& w) {
  auto rows = w.app->EnumerateChannelMembers(w.channel);
  return rows && rows->size() == kChannelMembers;
}

void BM_DirectReads(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!Direct(w)) {
      state.SkipWithError("direct reads failed");
      break;
    }
  }
}

void BM_Facade(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!Facade(w)) {
      state.SkipWithError("EnumerateChannelMembers failed");
      break;
    }
  }
}

// One of each per iteration, timed apart: "ratio" is the facade's time over the direct
// reads', both under the same load.
void BM_FacadeOverDirect(benchmark::State& state) {
  World& w = TheWorld();
  bench::RunPaired(state, [&] { return Direct(w); }, [&] { return Facade(w); }, "a read failed");
}

BENCHMARK(BM_DirectReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Facade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FacadeOverDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quor
