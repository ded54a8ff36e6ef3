// Round trips of HTTPTask.Execute over loopback TLS to the loopback messaging server, with
// replies of 1 KiB and 512 KiB, beside a bare libcurl easy handle that fetches the same
// address over one reused connection, in the same run. The ratio of the two is the cost
// of our layer: a client per request, the WinHTTP-shaped library (or the portable client),
// the proxy look-up, the pinned certificate check and the log lines (formatted, then
// dropped by a discarding sink).

#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/quorapphttp/pins.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/pki.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

class DiscardSink final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// The server, its two stored replies ("rendezvous" slots of 1 KiB and 512 KiB) and the
// client's configuration, made once for the program.
struct World {
  loopback::LoopbackServer server;
  int port = 0;

  World() : server(Options()) {
    const loopback::TestPki& pki = loopback::TestPki::Get();
    quorapphttp::SetPinsTableForTest(
        {{"localhost", pki.LeafPem(loopback::Leaf::kLocalhost), pki.CaPem()}});
    auto p = server.Start();
    if (!p) throw std::runtime_error(p.error().Text());
    port = *p;
    config::Set("QuorServHost", "", "localhost");
    config::Set("QuorServPort", "", std::to_string(port));
    config::Set("QuorUseTLS", "", "true");
    quorlog::SetSink(std::make_shared<DiscardSink>());
    for (size_t size : {size_t{1} << 10, size_t{512} << 10}) Store(size);
  }

  static loopback::LoopbackOptions Options() {
    loopback::LoopbackOptions o;
    o.tls = true;
    return o;
  }

  static std::string Slot(size_t size) { return "bench-" + std::to_string(size); }
  std::string Url(size_t size) const {
    return quorapphttp::computeRendezvousHTTPAddress(Slot(size));
  }

  // Stores a reply of exactly `size` bytes under its slot.
  void Store(size_t size) {
    quorapphttp::HTTPTask task;
    task.HTTPMethod = "POST";
    task.URI = Url(size);
    task.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    task.RequestBody = "data=" + std::string(size, 'k');
    auto reply = task.Execute({}, {});
    if (!reply || reply->StatusCode != 200) throw std::runtime_error("storing the reply failed");
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

// Keeps the reply body, as any caller that uses it must.
size_t Collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One easy handle, reused: after the first round trip every request goes over the same
// connection. The body is kept in a string whose capacity is reused.
void BM_BareCurl(benchmark::State& state) {
  World& w = TheWorld();
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string url = w.Url(size);
  const std::string& ca = loopback::TestPki::Get().CaPem();
  CURL* easy = curl_easy_init();
  curl_blob roots{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != size)
      state.SkipWithError("bare request failed");
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Execute(benchmark::State& state, const char* portable) {
  World& w = TheWorld();
  config::Set("QuorUsePortableHttp", "", portable);
  const size_t size = static_cast<size_t>(state.range(0));
  quorapphttp::HTTPTask task;
  task.HTTPMethod = "GET";
  task.URI = w.Url(size);
  for (auto _ : state) {
    auto reply = task.Execute({}, {});
    if (!reply || reply->StatusCode != 200 || reply->BodyAsString().size() != size) {
      state.SkipWithError("HTTPTask.Execute failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ExecuteNative(benchmark::State& state) { Execute(state, "false"); }
void BM_ExecutePortable(benchmark::State& state) { Execute(state, "true"); }

// Interleaved, so that a change of machine load touches all three alike.
BENCHMARK(BM_BareCurl)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecuteNative)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecutePortable)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurl)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecuteNative)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecutePortable)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quor
