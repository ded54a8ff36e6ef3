// EnumerateIntegrationProfiles over 1,000 stored rows through the application object's
// facade (request record, local request pool, one-shot reply) beside the same store read
// called directly, in the same run, as a ratio. The account is opened with StartUp against
// the loopback messaging server.

#include "bench/app_harness.h"
#include "bench/paired.h"
#include "quorapp/app/app_impl.h"
#include "quorlib/types/integration.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

constexpr int kRows = 1000;

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server;
  std::shared_ptr<quorapp::quorAppImpl> app;
  std::shared_ptr<client_backend::ClientBackend> backend;

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/true);
    auto open = benchharness::OpenAlice(server);
    app = open.app;
    backend = open.backend;
    auto tx = backend->StartWriteTransaction();
    if (!tx) throw std::runtime_error(tx.error().Text());
    for (int i = 0; i < kRows; ++i) {
      types::IntegrationProfile p;
      p.IntegrationPubID = Bytes(28, 'i') + std::string(reinterpret_cast<const char*>(&i), 4);
      p.Content = "{\"name\":\"integration " + std::to_string(i) + "\"}";
      if (!backend->StoreIntegrationProfile(**tx, p)) throw std::runtime_error("store failed");
    }
    if (!(*tx)->Close()) throw std::runtime_error("commit failed");
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

bool Direct(World& w) {
  auto rows = w.backend->EnumerateRowsSimple(
      [] { return std::make_shared<client_backend::IntegrationProfileRow>(); },
      "order by rowid asc", {});
  return rows && rows->size() == kRows;
}

bool Facade(World& w) {
  auto rows = w.app->EnumerateIntegrationProfiles();
  return rows && rows->size() == kRows;
}

void BM_DirectRead(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!Direct(w)) {
      state.SkipWithError("direct read failed");
      break;
    }
  }
}

void BM_Facade(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!Facade(w)) {
      state.SkipWithError("EnumerateIntegrationProfiles failed");
      break;
    }
  }
}

// One of each per iteration, timed apart: "ratio" is the facade's time over the direct
// read's, both under the same load.
void BM_FacadeOverDirect(benchmark::State& state) {
  World& w = TheWorld();
  bench::RunPaired(state, [&] { return Direct(w); }, [&] { return Facade(w); }, "a read failed");
}

BENCHMARK(BM_DirectRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Facade)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FacadeOverDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quor
