// Writes that remove most of a large channel through the store (ClientBackend): one channel
// of N regular messages (300,000; 1,000,000 as the second argument), 5,000 of them looked up
// by hash first so that the row cache holds them, then
// - BM_LargeRetentionPass: a retention pass that keeps only the newest message (a policy of
//   one message), the store's ApplyRetentionPolicy;
// - BM_LargePurge: a purge of the channel (a container naming it in its purge list,
//   StoreContainer: the purge's statement and its write's close).
// Each iteration starts from a fresh copy of the same databases; only the pass is timed
// (manual time). Counters: the peak of the C++ heap during the pass above its level just
// before (heap_peak_MiB, every operator new counted by its usable size) and what the heap
// keeps of it after the pass (heap_after_MiB), the process's processor time in the pass
// (pass_cpu_ms: user and system, less swayed by a busy machine than the time), and the look-ups of the cached messages after
// the pass that still found one (found_after: 0 unless the pass left the message).
//
// Building the databases takes a while (about 40 s for a million messages): with
// QUOR_BENCH_TEMPLATES set to a directory, they are made there once and used by later runs
// (and by a build of other code, for paired runs). Runs with QUORAPP_SKIP_FSYNC=1.

#include "bench/channel_template.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/retention/retention.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/events/container/container.h"
#include "quorlib/quorlog/log.h"
#include "testing/dbutil/test_support.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>

namespace {

// The C++ heap in use and its peak, by the usable size of each block.
std::atomic<int64_t> heapInUse{0};
std::atomic<int64_t> heapPeak{0};

void* Allocate(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now =
      heapInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  heapInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace {

namespace fs = std::filesystem;
using quor::Bytes;
using quor::client_backend::BackendInternals;
using quor::client_backend::ClientBackend;
using quor::client_backend::kRetentionNoLimit;

constexpr const char* kStorageName = "0123456789abcdef0123456789abcdef";
constexpr int kLookedUp = 5000;
constexpr uint16_t kRegular = 1;
const Bytes kChannel(32, 'c');

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "large_pass_bench: %s failed\n", what);
    abort();
  }
}

class NullSink : public quor::quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// The databases of one size: an empty account database and a channel database with
// `messages` regular messages (and their full-text rows).
struct Template {
  std::unique_ptr<quor::dbutil::testing::TempDir> temp;  // when no directory was given
  std::string accountFile;
  std::string channelFile;

  explicit Template(int messages) {
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
    fs::path dir;
    if (const char* given = ::getenv("QUOR_BENCH_TEMPLATES"); given != nullptr && *given != 0) {
      dir = fs::path(given) / ("large_pass_" + std::to_string(messages));
    } else {
      temp = std::make_unique<quor::dbutil::testing::TempDir>();
      dir = temp->path();
    }
    const std::string schema = quor::dbutil::ChannelSchemaName(kStorageName, kChannel);
    accountFile = (dir / quor::dbutil::AccountDatabaseFileName(kStorageName)).string();
    channelFile = (dir / (schema + ".sqlite")).string();
    if (fs::exists(dir / "complete")) return;
    fs::remove_all(dir);
    fs::create_directories(dir);
    quor::dbutil::testing::ConfigureStoreDirs(dir.string(), QUOR_SCHEMA_DIR);
    Check(quor::dbutil::OpenDatabaseConnection(quor::dbutil::AccountDatabaseFileName(kStorageName),
                                               quor::dbutil::PerLocAcctUpgrades(), "",
                                               quor::dbutil::kAccountSchemaFile)
              .has_value(),
          "account database");
    Check(quor::bench::FillChannelDb(
              channelFile, kChannel, messages,
              [](int i) { return 1'600'000'000'000 + static_cast<int64_t>(i) * 1000; }),
          "channel database");
    FILE* done = fopen((dir / "complete").c_str(), "w");
    Check(done != nullptr, "mark complete");
    fclose(done);
  }
};

Template& Files(int messages) {
  static std::map<int, std::unique_ptr<Template>> made;
  auto& t = made[messages];
  if (!t) t = std::make_unique<Template>(messages);
  return *t;
}

enum class Pass { kRetention, kPurge };

// One store over a fresh copy of the databases, its row cache holding kLookedUp messages
// spread over the channel; for a retention pass, with a policy of one message.
struct Store {
  quor::dbutil::testing::TempDir dir;
  std::shared_ptr<ClientBackend> backend;
  std::vector<Bytes> cached;

  Store(int messages, Pass pass) {
    Template& t = Files(messages);
    quor::dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    for (const auto& f : {t.accountFile, t.channelFile}) {
      fs::copy_file(f, fs::path(dir.path()) / fs::path(f).filename());
    }
    auto opened = ClientBackend::New(kStorageName, nullptr);
    Check(opened.has_value(), "open store");
    backend = std::move(*opened);
    for (int k = 0; k < kLookedUp; ++k) {
      cached.push_back(quor::bench::TemplateMessageId(
          static_cast<int>(static_cast<int64_t>(k) * messages / kLookedUp)));
      Check(backend->FindMessageRowByHash(cached.back(), kChannel).has_value(), "look-up");
    }
    if (pass == Pass::kRetention) {
      auto tx = backend->StartWriteTransactionForChannel(backend->channelSchemaName(kChannel));
      Check(tx.has_value(), "write");
      Check(BackendInternals(*backend)
                .SetRetentionPolicy(**tx, kChannel, kRegular, kRetentionNoLimit, 1)
                .has_value(),
            "policy");
      Check((*tx)->Close().has_value(), "close");
    }
  }
  ~Store() {
    if (backend) (void)backend->Close();
  }
};

constexpr double kMiB = 1024.0 * 1024.0;

// The processor time of the whole process so far, user and system, in milliseconds.
double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void RunPass(benchmark::State& state, Pass pass) {
  quor::quorlog::SetSink(std::make_shared<NullSink>());
  const int messages = static_cast<int>(state.range(0));
  Files(messages);
  double peak = 0, after = 0, cpu = 0;
  int64_t foundAfter = 0;
  for (auto _ : state) {
    auto store = std::make_unique<Store>(messages, pass);
    const int64_t before = heapInUse.load();
    heapPeak.store(before);
    const double cpuBefore = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    if (pass == Pass::kRetention) {
      Check(store->backend->ApplyRetentionPolicy(kChannel).has_value(), "retention pass");
    } else {
      quor::container::Container purge;
      purge.SetByteArray("purge-channels", {kChannel});
      Check(store->backend->StoreContainer(purge).has_value(), "purge");
    }
    const auto end = std::chrono::steady_clock::now();
    cpu += ProcessCpuMs() - cpuBefore;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    peak += static_cast<double>(heapPeak.load() - before) / kMiB;
    after += static_cast<double>(heapInUse.load() - before) / kMiB;
    for (const Bytes& id : store->cached) {
      if (store->backend->FindMessageRowByHash(id, kChannel).has_value()) ++foundAfter;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["heap_peak_MiB"] = peak / n;
  state.counters["heap_after_MiB"] = after / n;
  state.counters["pass_cpu_ms"] = cpu / n;
  state.counters["found_after"] = static_cast<double>(foundAfter) / n;
}

void BM_LargeRetentionPass(benchmark::State& state) { RunPass(state, Pass::kRetention); }
void BM_LargePurge(benchmark::State& state) { RunPass(state, Pass::kPurge); }

BENCHMARK(BM_LargeRetentionPass)
    ->Arg(300'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_LargePurge)
    ->Arg(300'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
