// Foreground round trips (ping) through the transporter beside HTTPTask.Execute alone, over
// loopback TLS to the loopback messaging server, on the same session and the same
// process-wide client session, in the same run. The transporter adds the queue, the
// handler's session checks and the one-shot reply to what Execute does; the pair reports
// that cost as a ratio.

#include "bench/loopback_harness.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

// The server and a transporter with an open session (ping needs a session, not a device),
// made once for the program.
struct World {
  loopback::LoopbackServer server;
  Signal halt;
  std::unique_ptr<transport::Transporter> transporter;
  std::string ping;

  World() {
    benchharness::ServeLoopback(server, /*tls=*/true);
    ping = quorapphttp::ComputeActionHTTPAddress("ping");
    transporter = transport::Transporter::New(halt.Token(), SystemClock());
    auto first = transporter->ForegroundTask({}, "GET", ping, std::nullopt);
    if (!first || first->StatusCode != 200) throw std::runtime_error("no session");
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

bool ThroughTransporter(World& w) {
  auto reply = w.transporter->ForegroundTask({}, "GET", w.ping, std::nullopt);
  return reply && reply->StatusCode == 200;
}

quorapphttp::HTTPTask PingTask(World& w) {
  quorapphttp::HTTPTask task;
  task.GetSessionToken = [&w] { return w.transporter->GetSessionToken(); };
  task.HTTPMethod = "GET";
  task.URI = w.ping;
  return task;
}

bool ExecuteAlone(const quorapphttp::HTTPTask& task) {
  auto reply = task.Execute({}, {});
  return reply && reply->StatusCode == 200;
}

void BM_ExecutePing(benchmark::State& state) {
  World& w = TheWorld();
  const quorapphttp::HTTPTask task = PingTask(w);
  for (auto _ : state) {
    if (!ExecuteAlone(task)) {
      state.SkipWithError("HTTPTask.Execute failed");
      break;
    }
  }
}

void BM_TransporterPing(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!ThroughTransporter(w)) {
      state.SkipWithError("ForegroundTask failed");
      break;
    }
  }
}

// One of each per iteration, timed apart: "ratio" is the transporter's time over
// Execute's, both measured under the same load.
void BM_TransporterOverExecute(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  World& w = TheWorld();
  const quorapphttp::HTTPTask task = PingTask(w);
  clock::duration alone{}, through{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const bool a = ExecuteAlone(task);
    const auto t1 = clock::now();
    const bool b = ThroughTransporter(w);
    const auto t2 = clock::now();
    if (!a || !b) {
      state.SkipWithError("a ping failed");
      break;
    }
    alone += t1 - t0;
    through += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || alone.count() == 0) return;
  using us = std::chrono::duration<double, std::micro>;
  state.counters["execute_us"] = us(alone).count() / n;
  state.counters["transporter_us"] = us(through).count() / n;
  state.counters["ratio"] = us(through).count() / us(alone).count();
}

BENCHMARK(BM_ExecutePing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TransporterPing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TransporterOverExecute)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quor
