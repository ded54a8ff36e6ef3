// Round trips per second of "BuildNumber" over loopback, through the whole endpoint
// (processing chain, token check, envelope, method table, reply re-encoding, two log
// lines into a rotated log file), beside the same HTTP server answering the same bytes
// with a trivial handler. The ratio of the two is the cost of the envelope.
//
// Each benchmark thread holds one keep-alive connection: Threads(1) is one connection,
// Threads(8) eight concurrent connections.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/http_server.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/log_rotation/log_rotation.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "testing/http_test_client.h"

namespace quor {
namespace {

constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";
const std::string kReply = "{\n  \"error\": \"\",\n  \"result\": 42\n}";
const std::string kCall = R"({"token":"gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP","method":"BuildNumber","params":[{}]})";

// Answers every request with the bytes of a successful "BuildNumber" reply.
class TrivialHandler final : public glue::HttpHandler {
 public:
  glue::HttpResponse Handle(glue::HttpRequest& request) override {
    glue::HttpResponse r;
    r.SetHeader("Content-Type", "application/json; charset=utf-8");
    r.body = kReply;
    return r;
  }
};

// Drops every log line, to tell the cost of the two log lines per call from the rest.
class DiscardSink final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};
std::shared_ptr<quorlog::Sink> rotated_log;

// A server on its own port, running for the life of the benchmark program.
int StartServer(glue::HttpHandler& handler) {
  auto listener = stoppable_listener::StoppableListener::Listen("0");
  if (!listener) throw std::runtime_error(listener.error().Text());
  auto* l = new stoppable_listener::StoppableListener(std::move(*listener));
  auto* server = new glue::HttpServer(handler);
  std::thread([l, server] { (void)server->Serve(*l); }).detach();
  return l->Port();
}

int EnvelopePort() {
  static const int port = [] {
    char dir[] = "/tmp/rpc_bench_logs_XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The log lines of every call go where the program's go: into rotated log files.
    rotated_log = std::make_shared<log_rotation::logRotater>(dir);
    quorlog::SetSink(rotated_log);
    static const glue::MethodTable table = glue::dispatchRunners();
    static glue::RpcEndpoint endpoint(table, kToken);
    return StartServer(endpoint);
  }();
  return port;
}

int TrivialPort() {
  static TrivialHandler handler;
  static const int port = StartServer(handler);
  return port;
}

// CPU time of the whole process (server and client tasks), in microseconds.
double ProcessCpuMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Besides calls per second, "cpu_us" gives the CPU time of the whole process per call
// (both ends of the connection), which a busy machine disturbs far less than wall time.
void RoundTrips(benchmark::State& state, int port) {
  testclient::HttpClient client(port);
  const double cpu_start = state.thread_index() == 0 ? ProcessCpuMicros() : 0;
  for (auto _ : state) {
    testclient::HttpReply r = client.PostRPC(kCall);
    if (r.body != kReply) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.iterations() > 0) {
    state.counters["cpu_us"] = (ProcessCpuMicros() - cpu_start) / static_cast<double>(state.iterations() * state.threads());
  }
}


void DiscardLog(const benchmark::State&) { quorlog::SetSink(std::make_shared<DiscardSink>()); }
void RestoreLog(const benchmark::State&) { quorlog::SetSink(rotated_log); }

// The endpoint's own cost without HTTP or log: one "BuildNumber" request handed to
// RpcEndpoint::Handle, beside the JSON library decoding and writing the same bytes.
void BM_HandleBuildNumber(benchmark::State& state) {
  static const glue::MethodTable table = glue::dispatchRunners();
  glue::RpcEndpoint endpoint(table, kToken);
  quorlog::SetSink(std::make_shared<DiscardSink>());
  for (auto _ : state) {
    glue::HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = kCall;
    r.content_length = r.body.size();
    glue::HttpResponse reply = endpoint.Handle(r);
    if (reply.body != kReply) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  quorlog::SetSink(nullptr);
}
void BM_ParseAndDumpRaw(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(kCall);
    benchmark::DoNotOptimize(doc.dump(2));
  }
}
BENCHMARK(BM_HandleBuildNumber);
BENCHMARK(BM_ParseAndDumpRaw);

void BM_BuildNumberEnvelope(benchmark::State& state) { RoundTrips(state, EnvelopePort()); }
void BM_BuildNumberEnvelopeLogDiscarded(benchmark::State& state) { RoundTrips(state, EnvelopePort()); }
void BM_BuildNumberTrivialHandler(benchmark::State& state) { RoundTrips(state, TrivialPort()); }

BENCHMARK(BM_BuildNumberTrivialHandler)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BuildNumberEnvelope)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BuildNumberEnvelopeLogDiscarded)
    ->Setup(DiscardLog)
    ->Teardown(RestoreLog)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace quor
