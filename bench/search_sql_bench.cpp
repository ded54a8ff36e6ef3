// The search's channel statements on generated channels of 10,000 and 100,000 messages:
// the day count of a term in 1% of the messages, of a blank text, and of attachments only,
// and the row statement of one day, each through SqlResultManager (with its side-table
// check and its read transaction) beside the same statement text stepped on a bare
// connection to the channel database; the cost of our layer is the ratio of the two.
// BM_Paired* run the two side by side in alternating blocks and report the ratios.
// And the rebuild of the side tables (realUpdateDb) beside reading the messages' data
// alone, per channel of 100,000 messages.

#include "bench/search_gen/search_gen.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/search/full_config.h"
#include "quorapp/search/search_sql.h"
#include "quorapp/search/side_tables.h"
#include "quorapp/search/sql_result_manager.h"
#include "quorlib/quorlog/log.h"
#include "testing/dbutil/test_support.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

using quor::search::FullConfig;
using quor::search::SqlResultManager;
using quor::search::Statement;
using quor::search::UrlConfig;

// A sink that drops the process log: the statements log a line per call.
class Silent : public quor::quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// One store with one generated channel, made once per size for the whole run.
struct World {
  quor::dbutil::testing::TempDir dir;
  std::shared_ptr<quor::client_backend::ClientBackend> store;
  quor::searchgen::Channel channel;
  std::string schema;
  std::string file;
  sqlite3* bare = nullptr;  // the channel database attached under its schema name

  explicit World(int n) {
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
    quor::quorlog::SetSink(std::make_shared<Silent>());
    quor::dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    auto s = quor::client_backend::ClientBackend::New("0123456789abcdef0123456789abcdef", nullptr);
    if (!s) std::abort();
    store = std::move(*s);
    quor::searchgen::Options options;
    options.messages = n;
    auto c = quor::searchgen::GenerateChannel(*store, options);
    if (!c) std::abort();
    channel = std::move(*c);
    schema = store->GetMessageSchema(*channel.row);
    file = dir.Join(schema + ".sqlite");
    if (sqlite3_open(":memory:", &bare) != SQLITE_OK) std::abort();
    std::string attach = "attach '" + file + "' as " + schema;
    if (sqlite3_exec(bare, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  ~World() { sqlite3_close(bare); }

  std::shared_ptr<FullConfig> Config(UrlConfig url) {
    auto c = std::make_shared<FullConfig>();
    c->backend = store;
    c->urlConfig = std::move(url);
    return c;
  }
  // A day in the middle of the channel's time.
  uint32_t MiddleDay() const {
    return static_cast<uint32_t>((channel.firstTime + channel.lastTime) / 2 / 86400000 + 1);
  }
};

World& WorldOf(int n) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[n];
  if (!w) w = std::make_unique<World>(n);
  return *w;
}

// Steps `s` to its end on the bare connection; returns the rows.
int64_t RunBare(sqlite3* db, const Statement& s) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, s.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  auto args = s.args.Views();
  for (size_t i = 0; i < args.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const auto& a = args[i];
    switch (a.kind()) {
      case quor::dbutil::Arg::Kind::kNull:
        sqlite3_bind_null(stmt, at);
        break;
      case quor::dbutil::Arg::Kind::kInt:
        sqlite3_bind_int64(stmt, at, a.int_value());
        break;
      case quor::dbutil::Arg::Kind::kReal:
        sqlite3_bind_double(stmt, at, a.real_value());
        break;
      case quor::dbutil::Arg::Kind::kText:
        sqlite3_bind_text(stmt, at, a.bytes().data(), static_cast<int>(a.bytes().size()),
                          SQLITE_TRANSIENT);
        break;
      case quor::dbutil::Arg::Kind::kBlob:
        sqlite3_bind_blob(stmt, at, a.bytes().data(), static_cast<int>(a.bytes().size()),
                          SQLITE_TRANSIENT);
        break;
    }
  }
  int64_t rows = 0;
  const int columns = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}

enum Query { kTerm, kBlank, kAttachments };

UrlConfig UrlOf(Query q) {
  UrlConfig u;
  if (q == kTerm) u.text = "plantedone";
  return u;
}

void DayCount(benchmark::State& state, Query q) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  SqlResultManager m(w.Config(UrlOf(q)), w.channel.row, q != kAttachments);
  for (auto _ : state) {
    auto spans = m.SortedTimeSpans();
    if (!spans || spans->empty()) state.SkipWithError("no day counts");
    benchmark::DoNotOptimize(spans);
  }
}

void DayCountBare(benchmark::State& state, Query q) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  auto config = w.Config(UrlOf(q));
  Statement s =
      quor::search::dayCountStatement(*config, *w.channel.row, w.schema, q != kAttachments);
  for (auto _ : state) {
    if (RunBare(w.bare, s) == 0) state.SkipWithError("no day counts");
  }
}

void BM_DayCountTerm(benchmark::State& s) { DayCount(s, kTerm); }
void BM_DayCountTermBare(benchmark::State& s) { DayCountBare(s, kTerm); }
void BM_DayCountBlank(benchmark::State& s) { DayCount(s, kBlank); }
void BM_DayCountBlankBare(benchmark::State& s) { DayCountBare(s, kBlank); }
void BM_DayCountAttachments(benchmark::State& s) { DayCount(s, kAttachments); }
void BM_DayCountAttachmentsBare(benchmark::State& s) { DayCountBare(s, kAttachments); }

// The rows of one day of blank-text message results.
void BM_RowsOneDay(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  SqlResultManager m(w.Config(UrlConfig{}), w.channel.row, true);
  const uint32_t day = w.MiddleDay();
  for (auto _ : state) {
    auto rows = m.ResultsForTimespan(day - 1, day);
    if (!rows || rows->empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
}

void BM_RowsOneDayBare(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  auto config = w.Config(UrlConfig{});
  const uint32_t day = w.MiddleDay();
  Statement s = quor::search::rowStatement(*config, *w.channel.row, w.schema, true, day - 1, day);
  for (auto _ : state) {
    if (RunBare(w.bare, s) == 0) state.SkipWithError("no rows");
  }
}

// The rebuild of both side tables of a channel of 100,000 messages.
void BM_RealUpdateDb(benchmark::State& state) {
  World& w = WorldOf(100'000);
  for (auto _ : state) {
    state.PauseTiming();
    auto tx = w.store->StartWriteTransactionForChannel(w.schema);
    if (!tx || !(*tx)->Exec("update " + w.schema + ".search_tables_built set applied = 0") ||
        !(*tx)->Close())
      state.SkipWithError("reset failed");
    state.ResumeTiming();
    auto rebuilt = quor::search::realUpdateDb(*w.store, *w.channel.row);
    if (!rebuilt || !*rebuilt) state.SkipWithError("no rebuild");
  }
}

// Reading the data of the same messages alone, on the bare connection.
void BM_ReadMessageDataBare(benchmark::State& state) {
  World& w = WorldOf(100'000);
  Statement s;
  s.sql = "select data from " + w.schema + ".message where data IS NOT NULL";
  for (auto _ : state) {
    if (RunBare(w.bare, s) != 100'000) state.SkipWithError("short read");
  }
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Our statement and the bare one side by side: each iteration runs a block of calls of
// each, in turns that alternate, so that a change of machine load touches both alike. It
// reports the mean wall time per call of each and the ratios ours / bare ("ratio": wall
// time, "cpu_ratio": CPU time of the calling thread). Run with repetitions; read medians.
template <class Ours, class Bare>
void Paired(benchmark::State& state, Ours ours, Bare bare) {
  constexpr int kBlock = 8;
  double wall[2] = {}, cpu[2] = {};
  int64_t round = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const int side = static_cast<int>((round + i) % 2);
      const double cpu0 = ThreadCpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      for (int k = 0; k < kBlock; ++k) ok &= side == 0 ? ours() : bare();
      wall[side] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu[side] += ThreadCpuSeconds() - cpu0;
      if (!ok) {
        state.SkipWithError("empty result");
        return;
      }
    }
    ++round;
  }
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["ours_us"] = wall[0] / n * 1e6;
  state.counters["bare_us"] = wall[1] / n * 1e6;
  state.counters["ratio"] = wall[0] / wall[1];
  state.counters["cpu_ratio"] = cpu[0] / cpu[1];
}

void PairedDayCount(benchmark::State& state, Query q) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  auto config = w.Config(UrlOf(q));
  SqlResultManager m(config, w.channel.row, q != kAttachments);
  Statement s =
      quor::search::dayCountStatement(*config, *w.channel.row, w.schema, q != kAttachments);
  Paired(
      state,
      [&] {
        auto spans = m.SortedTimeSpans();
        return spans && !spans->empty();
      },
      [&] { return RunBare(w.bare, s) > 0; });
}

void BM_PairedDayCountTerm(benchmark::State& s) { PairedDayCount(s, kTerm); }
void BM_PairedDayCountBlank(benchmark::State& s) { PairedDayCount(s, kBlank); }
void BM_PairedDayCountAttachments(benchmark::State& s) { PairedDayCount(s, kAttachments); }

void BM_PairedRowsOneDay(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  auto config = w.Config(UrlConfig{});
  SqlResultManager m(config, w.channel.row, true);
  const uint32_t day = w.MiddleDay();
  Statement s = quor::search::rowStatement(*config, *w.channel.row, w.schema, true, day - 1, day);
  Paired(
      state,
      [&] {
        auto rows = m.ResultsForTimespan(day - 1, day);
        return rows && !rows->empty();
      },
      [&] { return RunBare(w.bare, s) > 0; });
}

BENCHMARK(BM_DayCountTerm)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DayCountTermBare)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DayCountBlank)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DayCountBlankBare)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DayCountAttachments)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DayCountAttachmentsBare)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowsOneDay)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowsOneDayBare)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealUpdateDb)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadMessageDataBare)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PairedDayCountTerm)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedDayCountBlank)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedDayCountAttachments)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedRowsOneDay)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
