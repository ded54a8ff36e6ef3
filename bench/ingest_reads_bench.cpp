// How long a front end's reads wait while a container is stored: beside the storing of one
// container of N regular messages of 3 authors (every signature checked, chain knowledge 1,
// as in ingest_bench), one task per kind of read reads back to back:
// - "other": a page of 20 messages of another channel of the store, whose database is
//   attached to the central connection (a write of its own touched it just before);
// - "own": a page of 20 messages of the batch's own channel;
// - "key": a key look-up in the account database (a read of its own that selects a key
//   ring's public key by id, as a key ring look-up does when the row cache lacks it).
// A read's wait is the time from asking for it to its return. Of the reads that overlapped
// the storing (StoreContainer called to returned), the counters give per kind the longest
// ("<kind>_max_ms") and the 99th percentile ("<kind>_p99_ms") over every iteration, and
// their number ("<kind>_reads"); "store_ms" is the storing's mean time.
//
// Every iteration stores into a fresh store, built with its container outside the timing.

#include "bench/ingest_world_bench.h"
#include "quorapp/dbutil/dbutil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quor::client_backend::testing {
namespace {

using Clock = std::chrono::steady_clock;

class BenchWorld : public BenchIngestWorld {
 public:
  const Bytes& channel() const { return ch_.channel; }
  const Bytes& otherChannel() const { return other_.channel; }
  const Bytes& keyRing() const { return bob_->KeyRingHash(); }

  // The channels with a few hundred messages each, the other one stored last; and the
  // container of `n` more messages of the first.
  container::Container Make(int n) {
    ch_ = MakeChannel("bench");
    StoreOk(ch_.events);
    other_ = MakeChannel("other");
    StoreOk(other_.events);
    events::Backend* authors[] = {bob_->signer.get(), carol_->signer.get(), backend_.get()};
    Bytes prev = Fill(ch_, 200, Bytes());
    Fill(other_, 200, Bytes());
    container::Container c;
    for (int i = 0; i < n; ++i) {
      auto m =
          Message(*authors[i % 3], ch_, TextBody(ch_, "message number " + std::to_string(i)), prev);
      prev = m.Footer.Hash;
      c.EventBucket.push_back(std::move(m));
    }
    return c;
  }

 private:
  Bytes Fill(const ChannelEvents& ch, int n, Bytes prev) {
    events::EventBucket b;
    for (int i = 0; i < n; ++i) {
      b.push_back(Message(*bob_->signer, ch, TextBody(ch, "before " + std::to_string(i)), prev));
      prev = b.back().Footer.Hash;
    }
    StoreOk(b);
    return prev;
  }
  ChannelEvents ch_, other_;
};

struct Timed {
  Clock::time_point start, end;
};

void BM_ReadsBesideAStore(benchmark::State& state) {
  quorlog::SetSink(std::make_shared<NullSink>());
  const int n = static_cast<int>(state.range(0));
  const char* names[] = {"other", "own", "key"};
  std::vector<double> waits[3];  // ms, of the reads that overlapped the storing
  double storeMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dbutil::testing::TempDir dir;
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    auto world = std::make_unique<BenchWorld>();
    world->Up();
    container::Container c = world->Make(n);
    ClientBackend& store = world->store();
    const Bytes own = world->channel(), other = world->otherChannel(), ring = world->keyRing();
    const std::map<std::string, std::string> page = {{"type", "limit"}, {"limit", "20"}};
    std::function<bool()> reads[3] = {
        [&] { return store.EnumerateMessages(other, page).has_value(); },
        [&] { return store.EnumerateMessages(own, page).has_value(); },
        [&] {
          auto tx = store.StartReadTransaction();
          if (!tx) return false;
          Bytes key;
          auto found = (*tx)
                           ->QueryRow("select public_key from account_keyring where id = ?",
                                      {dbutil::Blob(ring)})
                           .Scan({dbutil::Dest::Blob(&key)});
          (void)(*tx)->Close();
          return found.has_value();
        },
    };
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<int> readOnce{0};
    std::vector<Timed> timed[3];
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; ++k) {
      readers.emplace_back([&, k] {
        while (!stop.load()) {
          Timed t{Clock::now(), {}};
          if (!reads[k]()) failed = true;
          t.end = Clock::now();
          if (timed[k].empty()) ++readOnce;
          timed[k].push_back(t);
        }
      });
    }
    // Every reader has read once before the storing starts.
    while (readOnce.load() < 3) std::this_thread::yield();
    state.ResumeTiming();
    const Clock::time_point s0 = Clock::now();
    auto stored = store.StoreContainer(c);
    const Clock::time_point s1 = Clock::now();
    state.PauseTiming();
    stop = true;
    for (auto& t : readers) t.join();
    if (!stored || failed) {
      state.SkipWithError(stored ? "a read failed" : stored.error().c_str());
      break;
    }
    storeMs += std::chrono::duration<double, std::milli>(s1 - s0).count();
    for (int k = 0; k < 3; ++k) {
      for (const Timed& t : timed[k]) {
        if (t.end > s0 && t.start < s1)
          waits[k].push_back(std::chrono::duration<double, std::milli>(t.end - t.start).count());
      }
    }
    world->Down();
    world.reset();
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  if (iterations == 0) return;
  state.counters["store_ms"] = storeMs / iterations;
  for (int k = 0; k < 3; ++k) {
    std::vector<double>& w = waits[k];
    if (w.empty()) continue;
    std::sort(w.begin(), w.end());
    const size_t p99 =
        std::min(w.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(w.size())));
    state.counters[std::string(names[k]) + "_max_ms"] = w.back();
    state.counters[std::string(names[k]) + "_p99_ms"] = w[p99];
    state.counters[std::string(names[k]) + "_reads"] = static_cast<double>(w.size());
  }
}
BENCHMARK(BM_ReadsBesideAStore)
    ->Arg(1500)
    ->Arg(5000)
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quor::client_backend::testing

BENCHMARK_MAIN();
