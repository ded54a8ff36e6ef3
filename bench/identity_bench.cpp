// The peer queries over 10,000 accounts, half of them with a "username" profile item:
// GetPeerAccountDataFromEmail (of a name held by a profile item) and EnumeratePeerAccounts
// through the application object's facade beside the same selects on the store called
// directly, in the same run, as ratios. The account is opened with StartUp against the
// loopback messaging server; the account and profile rows are written straight into its
// store.

#include "bench/app_harness.h"
#include "bench/paired.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

namespace cb = client_backend;

constexpr int kAccounts = 10000;
constexpr const char* kWanted = "renamed-4998";  // a profile name

// The clause GetPeerAccountDataFromEmail runs.
constexpr const char* kByCurrentName =
    "left join (select content, author from profile_items where item='username') p\n"
    "\t\ton account.id=p.author where ifnull(cast(p.content as text), email) = ?";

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

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/true);
    auto open = benchharness::OpenAlice(server);
    app = open.app;
    backend = open.backend;
    auto own = backend->GetLocalAccountRow();
    if (!own) throw std::runtime_error(own.error().Text());

    auto tx = backend->StartWriteTransaction();
    if (!tx) throw std::runtime_error(tx.error().Text());
    cb::BackendInternals inside(*backend);
    auto store = [&](std::shared_ptr<cb::Row> row) {
      if (!inside.storeRow(**tx, std::move(row))) throw std::runtime_error("storeRow failed");
    };
    for (int n = 0; n < kAccounts; ++n) {
      auto account = std::make_shared<cb::AccountRow>();
      account->Id = IdOf('a', n);
      account->Parent = (*own)->Parent;
      account->Email = "user-" + std::to_string(n);
      account->Client_creation_time = 1000 + n;
      account->Client_token = IdOf('t', n);
      account->Server_hint = Bytes(48, 'h');
      account->Creation_time = 1000 + n;
      store(account);
      if (n % 2 != 0) continue;
      auto profile = std::make_shared<cb::ProfileRow>();
      profile->Id = IdOf('p', n);
      profile->Author_keyring = IdOf('k', n);
      profile->Creation_time = 2000 + n;
      profile->Item = "username";
      profile->Content = "renamed-" + std::to_string(n);
      profile->Author = account->Id;
      store(profile);
    }
    if (!(*tx)->Close()) throw std::runtime_error("commit failed");
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

bool DirectByName(World& w) {
  auto rows = w.backend->EnumerateRowsAs<cb::AccountRow>(kByCurrentName,
                                                         {cb::OwnedArg::Text(kWanted)});
  return rows && rows->size() == 1;
}
bool FacadeByName(World& w) { return bool(w.app->GetPeerAccountDataFromEmail(kWanted)); }
bool DirectAll(World& w) {
  auto rows = w.backend->EnumerateRowsAs<cb::AccountRow>("", {});
  return rows && rows->size() == kAccounts + 1;
}
bool FacadeAll(World& w) {
  auto rows = w.app->EnumeratePeerAccounts();
  return rows && rows->size() == kAccounts + 1;
}

void Run(benchmark::State& state, const std::function<bool(World&)>& f) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!f(w)) {
      state.SkipWithError("query failed");
      break;
    }
  }
}

// One of each per iteration, timed apart: "ratio" is the facade's time over the direct
// select's, both under the same load.
void Paired(benchmark::State& state, const std::function<bool(World&)>& direct_f,
            const std::function<bool(World&)>& facade_f) {
  World& w = TheWorld();
  bench::RunPaired(state, [&] { return direct_f(w); }, [&] { return facade_f(w); },
                   "a query failed");
}

void BM_ByNameDirect(benchmark::State& s) { Run(s, DirectByName); }
void BM_ByNameFacade(benchmark::State& s) { Run(s, FacadeByName); }
void BM_ByNamePaired(benchmark::State& s) { Paired(s, DirectByName, FacadeByName); }
void BM_AllDirect(benchmark::State& s) { Run(s, DirectAll); }
void BM_AllFacade(benchmark::State& s) { Run(s, FacadeAll); }
void BM_AllPaired(benchmark::State& s) { Paired(s, DirectAll, FacadeAll); }

BENCHMARK(BM_ByNameDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ByNameFacade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ByNamePaired)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AllDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AllFacade)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AllPaired)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quor
