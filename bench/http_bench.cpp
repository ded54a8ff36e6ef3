// Round trips of HTTPTask.Execute over loopback TLS to the loopback messaging server, with
// replies of 1 KiB and 512 KiB, beside a bare libcurl easy handle that fetches the same
// address over one reused connection, in the same run. The ratio of the two is the cost
// of our layer: a client per request, the WinHTTP-shaped library (or the portable client),
// the proxy look-up, the pinned certificate check and the log lines (formatted, then
// dropped by a discarding sink).
//
// BM_Compare runs the three side by side: each iteration runs a block of kBlock requests
// of each, in an order that rotates, so that a change of machine load touches all three
// alike while each block runs with warm caches, as a run of one client alone does. It
// reports each one's mean wall time per request and the ratios to the bare handle
// ("native_ratio", "portable_ratio": wall time; "..._cpu_ratio": CPU time of the calling
// thread). Run it with repetitions and read the medians.

#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/quorapphttp/pins.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/pki.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <time.h>

#include <array>
#include <chrono>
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
// connection. The body is kept in a string whose capacity is reused. No signal handling,
// as on our handles (curl otherwise sets and restores SIGPIPE around every transfer).
class BareHandle {
 public:
  explicit BareHandle(size_t size) : size_(size), url_(TheWorld().Url(size)) {
    const std::string& ca = loopback::TestPki::Get().CaPem();
    curl_blob roots{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  }
  ~BareHandle() { curl_easy_cleanup(easy_); }
  BareHandle(const BareHandle&) = delete;
  BareHandle& operator=(const BareHandle&) = delete;

  // Not inlined, so that a profiler can count its instructions per call.
  [[gnu::noinline]] bool Fetch() {
    body_.clear();
    return curl_easy_perform(easy_) == CURLE_OK && body_.size() == size_;
  }

 private:
  const size_t size_;
  const std::string url_;
  std::string body_;
  CURL* easy_ = curl_easy_init();
};

// The bare handle for replies of `size` bytes, one for the program: like our clients' kept
// connections, its connection outlives a run of a benchmark (the library runs each one
// several times), so that no run but the first pays for a TLS handshake.
BareHandle& SharedBareHandle(size_t size) {
  static auto* small = new BareHandle(size_t{1} << 10);
  static auto* large = new BareHandle(size_t{512} << 10);
  if (size == (size_t{1} << 10)) return *small;
  if (size == (size_t{512} << 10)) return *large;
  throw std::invalid_argument("no bare handle for this size");
}

void BM_BareCurl(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BareHandle& bare = SharedBareHandle(size);
  for (auto _ : state) {
    if (!bare.Fetch()) state.SkipWithError("bare request failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// One HTTPTask.Execute with the reply read to its end, through the client that
// QuorUsePortableHttp selects. Not inlined, so that a profiler can count its instructions per
// call.
[[gnu::noinline]] bool ExecuteOnce(const quorapphttp::HTTPTask& task, size_t size) {
  auto reply = task.Execute({}, {});
  return reply && reply->StatusCode == 200 && reply->BodyAsString().size() == size;
}

quorapphttp::HTTPTask GetTask(size_t size) {
  quorapphttp::HTTPTask task;
  task.HTTPMethod = "GET";
  task.URI = TheWorld().Url(size);
  return task;
}

void Execute(benchmark::State& state, const char* portable) {
  TheWorld();
  config::Set("QuorUsePortableHttp", "", portable);
  const size_t size = static_cast<size_t>(state.range(0));
  const quorapphttp::HTTPTask task = GetTask(size);
  for (auto _ : state) {
    if (!ExecuteOnce(task, size)) {
      state.SkipWithError("HTTPTask.Execute failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_ExecuteNative(benchmark::State& state) { Execute(state, "false"); }
void BM_ExecutePortable(benchmark::State& state) { Execute(state, "true"); }

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Compare(benchmark::State& state) {
  TheWorld();
  const size_t size = static_cast<size_t>(state.range(0));
  BareHandle& bare = SharedBareHandle(size);
  const quorapphttp::HTTPTask task = GetTask(size);
  enum { kBare, kNative, kPortable, kClients };
  auto select = [](int client) {
    if (client != kBare)
      config::Set("QuorUsePortableHttp", "", client == kPortable ? "true" : "false");
  };
  auto fetch = [&](int client) { return client == kBare ? bare.Fetch() : ExecuteOnce(task, size); };
  // One warm-up round: every client has its connection before timing starts.
  for (int c = 0; c < kClients; ++c) {
    select(c);
    if (!fetch(c)) {
      state.SkipWithError("warm-up request failed");
      return;
    }
  }
  constexpr int kBlock = 32;
  std::array<double, kClients> wall{}, cpu{};
  int64_t round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kClients; ++i) {
      const int c = static_cast<int>((round + i) % kClients);
      select(c);
      bool ok = true;
      const double cpu0 = ThreadCpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < kBlock; ++k) ok &= fetch(c);
      const auto t1 = std::chrono::steady_clock::now();
      cpu[c] += ThreadCpuSeconds() - cpu0;
      wall[c] += std::chrono::duration<double>(t1 - t0).count();
      if (!ok) {
        state.SkipWithError("request failed");
        return;
      }
    }
    ++round;
  }
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["bare_us"] = wall[kBare] / n * 1e6;
  state.counters["native_us"] = wall[kNative] / n * 1e6;
  state.counters["portable_us"] = wall[kPortable] / n * 1e6;
  state.counters["native_ratio"] = wall[kNative] / wall[kBare];
  state.counters["portable_ratio"] = wall[kPortable] / wall[kBare];
  state.counters["native_cpu_ratio"] = cpu[kNative] / cpu[kBare];
  state.counters["portable_cpu_ratio"] = cpu[kPortable] / cpu[kBare];
}

// Each client alone, one after the other; then BM_Compare, the three interleaved.
BENCHMARK(BM_BareCurl)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecuteNative)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecutePortable)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurl)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecuteNative)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecutePortable)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compare)->Arg(1 << 10)->Arg(512 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quor
