// The search's channel statements on generated channels of 10,000 and 100,000 messages:
// the day count of a term in 1% of the messages, of a blank text, and of attachments only,
// and the row statement of one day, each through SqlResultManager (with its side-table
// check and its read transaction) beside the same statement text stepped on a bare
// connection to the channel database; the cost of our layer is the ratio of the two.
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

}  // namespace
