// "NewAttachmentBytes" carrying 16 MiB of inline bytes through the RPC endpoint (scripted
// application object behind it), beside decoding the same base64 text alone, as a ratio:
// what the request's parse and the argument decoding add to the decode of inline bytes.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/http_message.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/util/idtext.h"
#include "testing/app/fake_quorapp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor::glue {
namespace {

// Builds one JSON request up front and times it against a plain base64 decode of the text it
// carries. The first TheWorld() call does all the setup, so the benchmarks call it before their
// loops. Requests go straight into RpcEndpoint::Handle, with no socket involved. Each side checks
// its result on every run, and a failure ends that benchmark with an error.
constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";
constexpr size_t kSize = 16u << 20;

struct World {
  World() {
    Bytes content(kSize, '\0');
    // The low byte of i * 131 / 8 gives 0, 16, 32 for the first three bytes and repeats every 2048
    // bytes, so the content is the same on every run.
    for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 131u) >> 3);
    text = util::Base64Std(content);
    // A wrong length fails the call, so the marker that ThroughEndpoint looks for is returned only
    // when all kSize bytes arrived.
    app->onNewAttachmentBytes = [](const Bytes&, const Bytes& got) -> Result<std::string> {
      if (got.size() != kSize) return Fail("wrong size");
      return std::string("YXR0");
    };
    if (!registry.Config("{}") || !registry.NewSession()) throw std::runtime_error("no session");
    request.method = "POST";
    request.target = "/rpc";
    // The text needs no JSON escaping, since the base64 alphabet has no quotes or backslashes.
    request.body = std::string("{\"token\":\"") + std::string(kToken) +
                   "\",\"method\":\"NewAttachmentBytes\",\"params\":[{\"SessionID\":1,"
                   "\"OrgID\":\"MFRGG\",\"Bytes\":\"" + text + "\"}]}";
    request.content_length = request.body.size();
    request.headers = {{"Content-Type", "application/json"}};
  }
  std::string text;
  std::shared_ptr<quor::testing::FakeQuorApp> app = std::make_shared<quor::testing::FakeQuorApp>();
  SessionRegistry registry{[this]() -> Result<std::shared_ptr<quorapp::QuorApp>> { return app; },
                           [](std::string_view) {}};
  // Members are built in declaration order, so the table and registry must stay above the endpoint
  // that is constructed from them.
  const MethodTable table = dispatchRunners();
  RpcEndpoint endpoint{table, kToken, registry};
  HttpRequest request;
};

World& TheWorld() {
  static World w;
  return w;
}

bool ThroughEndpoint(World& w) {
  HttpResponse reply = w.endpoint.Handle(w.request);
  return reply.body.find("YXR0") != std::string::npos;
}

bool DecodeAlone(World& w) {
  Result<Bytes> bytes = util::FromBase64Std(w.text);
  return bytes && bytes->size() == kSize;
}

void BM_DecodeAlone(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!DecodeAlone(w)) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  // Counts decoded bytes, not base64 characters, so both throughputs share one unit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_ThroughEndpoint(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!ThroughEndpoint(w)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// One of each per iteration, timed apart: "ratio" is the endpoint's time over the decode's.
void BM_EndpointOverDecode(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  World& w = TheWorld();
  clock::duration decode{}, endpoint{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const bool a = DecodeAlone(w);
    const auto t1 = clock::now();
    const bool b = ThroughEndpoint(w);
    const auto t2 = clock::now();
    if (!a || !b) {
      state.SkipWithError("a run failed");
      break;
    }
    // Reached only when both runs succeeded, so the two sums cover the same iterations.
    decode += t1 - t0;
    endpoint += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  // Either zero would be a divisor below.
  if (n == 0 || decode.count() == 0) return;
  using ms = std::chrono::duration<double, std::milli>;
  state.counters["decode_ms"] = ms(decode).count() / n;
  state.counters["endpoint_ms"] = ms(endpoint).count() / n;
  // The iteration count cancels out: 20 ms of decoding against 30 ms through the endpoint gives
  // 1.5.
  state.counters["ratio"] = ms(endpoint).count() / ms(decode).count();
}

BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughEndpoint)->Unit(benchmark::kMillisecond)->UseRealTime();
// The time reported for this one covers both runs together; the counters separate them.
BENCHMARK(BM_EndpointOverDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quor::glue
