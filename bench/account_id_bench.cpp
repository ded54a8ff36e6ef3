// "AccountId" under load: round trips per second through the RPC endpoint on 8 keep-alive
// connections (HTTP server, token check, envelope, method table, the session check and
// the registry's shared lock, reply writing), beside QuorApp.AccountPubID called directly
// on 8 threads, on the same application object with alice's account open against the
// loopback server (plain HTTP). "vs_direct" is the endpoint's rate over the direct rate,
// measured last in the same run; "vs_build_number" its rate over "BuildNumber" (no
// session) through the same endpoint and connections, measured last. On a busy machine, run with
//   --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true
//   --benchmark_min_time=0.3
// and read the medians.

#include "bench/app_harness.h"
#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/http_server.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "testing/dbutil/test_support.h"
#include "testing/http_test_client.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace quor {
namespace {

constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";
const std::string kCall =
    R"({"token":"gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP","method":"AccountId","params":[{"SessionID":1}]})";
// A method without a session on the same endpoint: what the session check, the registry's
// lock and the operation add shows against it.
const std::string kSessionless =
    R"({"token":"gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP","method":"BuildNumber","params":[{}]})";

// The loopback server, alice's open object, and the endpoint serving one session of it;
// made once, kept for the life of the program.
struct World {
  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/false);
    alice = benchharness::OpenAlice(server);
    nlohmann::json config = nlohmann::json::object();
    for (const char* key : glue::kConfigKeys) config[key] = config::Get(key).value_or("");
    if (!registry.Config(config.dump())) throw std::runtime_error("Config failed");
    if (!registry.NewSession()) throw std::runtime_error("NewSession failed");
    auto listener = stoppable_listener::StoppableListener::Listen("0");
    if (!listener) throw std::runtime_error(listener.error().Text());
    auto* l = new stoppable_listener::StoppableListener(std::move(*listener));
    port = l->Port();
    auto* http = new glue::HttpServer(endpoint);
    std::thread([l, http] { (void)http->Serve(*l); }).detach();
  }
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server{loopback::LoopbackOptions{.tls = false}};
  benchharness::OpenApp alice;
  glue::SessionRegistry registry{
      [this]() -> Result<std::shared_ptr<quorapp::QuorApp>> { return alice.app; },
      [](std::string_view) {}};
  glue::MethodTable table = glue::dispatchRunners();
  glue::RpcEndpoint endpoint{table, kToken, registry};
  int port = 0;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

std::mutex mu;
// Calls per second of the direct and "BuildNumber" benchmarks, latest run; guarded by mu.
double direct_rate = 0;
double build_number_rate = 0;

// Records the calls per second of thread 0's view of the run; returns it (0 on other threads).
double Rate(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0 || state.iterations() == 0) return 0;
  const double calls = static_cast<double>(state.iterations() * state.threads());
  return calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AccountPubIDDirect(benchmark::State& state) {
  World& w = TheWorld();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Bytes id = w.alice.app->AccountPubID();
    if (id.size() != 32) {
      state.SkipWithError("no account id");
      break;
    }
    benchmark::DoNotOptimize(id);
  }
  if (double rate = Rate(state, start); rate > 0) {
    std::lock_guard lock(mu);
    direct_rate = rate;
  }
}

// Round trips of `call` on one connection per thread; the rate of the run, on thread 0.
double RoundTrips(benchmark::State& state, const std::string& call) {
  testclient::HttpClient client(TheWorld().port);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    testclient::HttpReply r = client.PostRPC(call);
    if (r.status != 200 || r.body.find("\"error\": \"\"") == std::string::npos) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  return Rate(state, start);
}

void BM_BuildNumberEndpoint(benchmark::State& state) {
  if (double rate = RoundTrips(state, kSessionless); rate > 0) {
    std::lock_guard lock(mu);
    build_number_rate = rate;
  }
}

void BM_AccountIdEndpoint(benchmark::State& state) {
  if (double rate = RoundTrips(state, kCall); rate > 0) {
    std::lock_guard lock(mu);
    if (direct_rate > 0) state.counters["vs_direct"] = rate / direct_rate;
    if (build_number_rate > 0) state.counters["vs_build_number"] = rate / build_number_rate;
  }
}

BENCHMARK(BM_AccountPubIDDirect)->Threads(8)->UseRealTime();
BENCHMARK(BM_BuildNumberEndpoint)->Threads(8)->UseRealTime();
BENCHMARK(BM_AccountIdEndpoint)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace quor
