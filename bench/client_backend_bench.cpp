// The store object over one channel with 100k messages: pages of EnumerateMessages (the
// newest page, a page before and a page after an anchor in the middle), and
// FindMessageRowByHash cold (row cache emptied of the id first: one read transaction and one
// select; its counters compare it with a raw select run beside it) and cached (the row
// cache alone). Beside them the same select by id through the raw SQLite C API on a
// connection of its own, so that the cost of the store's layer (transaction, scan into the
// row, cache) shows as a ratio. SearchMessages for a word of one message, beside the same
// full-text match alone on a raw connection.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/quorlog/log.h"
#include "testing/dbutil/test_support.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

namespace {

using quor::Bytes;
using quor::client_backend::BackendInternals;
using quor::client_backend::ClientBackend;
using quor::client_backend::MessageFilters;
using quor::client_backend::MessageRow;

constexpr int kMessages = 100000;
constexpr const char* kStorage = "0123456789abcdef0123456789abcdef";

// Drops the log, counting only SQLite's notes that it built an automatic index.
class NullSink : public quor::quorlog::Sink {
 public:
  void Write(std::string_view line) override {
    if (line.find("automatic index") != std::string_view::npos) ++automaticIndexes;
  }
  std::atomic<int> automaticIndexes{0};
};

Bytes MessageId(int i) {
  Bytes id(32, '\0');
  for (int b = 0; b < 4; ++b) id[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  id[31] = 'm';
  return id;
}

// One store with kMessages messages in one channel, made once for the whole run.
struct Store {
  std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
  quor::dbutil::testing::TempDir dir;
  std::shared_ptr<ClientBackend> backend;
  Bytes channel = Bytes(32, 'c');
  std::string file;
  std::string view;

  Store() {
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
    quor::quorlog::SetSink(sink);
    quor::dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    backend = std::move(*ClientBackend::New(kStorage, nullptr));
    std::string schema = backend->channelSchemaName(channel);
    file = dir.Join(schema + ".sqlite");
    auto tx = std::move(*backend->StartWriteTransactionForChannel(schema));
    MessageRow row;
    row.internals().backend = backend.get();
    row.Channel = channel;
    view = row.getTableName();
    auto insert = std::move(*tx->Prepare(row.insertCmd(view)));
    for (int i = 0; i < kMessages; ++i) {
      row.Id = MessageId(i);
      row.Parent = Bytes(32, 'k');
      row.Author = Bytes(32, static_cast<char>('A' + i % 8));
      row.Category = 1;
      row.Creation_time = 1'600'000'000'000ull + static_cast<uint64_t>(i) * 1000;
      row.Client_creation_time = row.Creation_time;
      row.Deletion_token = Bytes(32, 't');
      row.Data = Bytes(64, 'x');
      row.Text = "message number " + std::to_string(i) + " with some words in it";
      auto refs = row.columnValues();
      if (!insert.Exec(quor::client_backend::ToArgs(refs))) std::abort();
    }
    insert.Close();
    if (!tx->Close()) std::abort();
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

void RunPage(benchmark::State& state, const MessageFilters& filters) {
  Store& s = TheStore();
  for (auto _ : state) {
    auto page = s.backend->EnumerateMessages(s.channel, filters);
    if (!page || page->size() != 50) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * 50);
}

void BM_EnumerateMessages_Newest50(benchmark::State& state) {
  RunPage(state, {{"type", "limit"}, {"limit", "50"}});
}
void BM_EnumerateMessages_Before50(benchmark::State& state) {
  RunPage(state,
          {{"type", "paging-before-id"}, {"before", MessageId(kMessages / 2)}, {"limit", "50"}});
}
void BM_EnumerateMessages_After50(benchmark::State& state) {
  RunPage(state,
          {{"type", "paging-after-id"}, {"after", MessageId(kMessages / 2)}, {"limit", "50"}});
}

// The seconds of the wall clock and of this thread's CPU.
struct Clocks {
  double wall = 0, cpu = 0;
  static Clocks Now() {
    timespec w, c;
    clock_gettime(CLOCK_MONOTONIC, &w);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
    return {w.tv_sec + w.tv_nsec * 1e-9, c.tv_sec + c.tv_nsec * 1e-9};
  }
};

// The same select by id as the cold lookup, prepared once, on a raw connection of its own.
class RawSelect {
 public:
  explicit RawSelect(Store& s) {
    if (sqlite3_open_v2(s.file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      std::abort();
    MessageRow row;
    row.internals().backend = s.backend.get();
    row.Channel = s.channel;
    std::string sql = row.selectCmd("vmessage");
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) std::abort();
  }
  ~RawSelect() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  bool Find(const Bytes& id) {
    sqlite3_bind_blob(stmt_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    bool found = sqlite3_step(stmt_) == SQLITE_ROW;
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt_, 9));
    sqlite3_reset(stmt_);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Each iteration: one cold lookup through the store, timed, and beside it (untimed by the
// framework, timed here) the raw select of another random id. "store_vs_raw" is the
// store's wall time over the raw select's; "store_wall_vs_cpu" the store's wall time over
// the CPU time of the calling thread (what it waits for other tasks).
void BM_FindMessageRowByHash_Cold(benchmark::State& state) {
  Store& s = TheStore();
  RawSelect raw(s);
  std::mt19937 rng(1);
  MessageRow probe;
  probe.internals().backend = s.backend.get();
  probe.Channel = s.channel;
  Clocks store, rawTime;
  for (auto _ : state) {
    Bytes id = MessageId(static_cast<int>(rng() % kMessages));
    state.PauseTiming();
    BackendInternals(*s.backend).rowCache().Delete(rowCacheKey(probe, id));
    Bytes other = MessageId(static_cast<int>(rng() % kMessages));
    Clocks r0 = Clocks::Now();
    if (!raw.Find(other)) state.SkipWithError("no row");
    Clocks r1 = Clocks::Now();
    rawTime.wall += r1.wall - r0.wall;
    state.ResumeTiming();
    Clocks t0 = Clocks::Now();
    auto row = s.backend->FindMessageRowByHash(id, s.channel);
    Clocks t1 = Clocks::Now();
    store.wall += t1.wall - t0.wall;
    store.cpu += t1.cpu - t0.cpu;
    if (!row) state.SkipWithError(row.error().c_str());
    benchmark::DoNotOptimize(row);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_us"] = store.wall / n * 1e6;
  state.counters["raw_select_us"] = rawTime.wall / n * 1e6;
  state.counters["store_vs_raw"] = store.wall / rawTime.wall;
  state.counters["store_wall_vs_cpu"] = store.wall / store.cpu;
}

void BM_FindMessageRowByHash_Cached(benchmark::State& state) {
  Store& s = TheStore();
  constexpr int kHot = 1000;  // well inside the row cache
  for (int i = 0; i < kHot; ++i) (void)s.backend->FindMessageRowByHash(MessageId(i), s.channel);
  int i = 0;
  for (auto _ : state) {
    auto row = s.backend->FindMessageRowByHash(MessageId(i++ % kHot), s.channel);
    if (!row) state.SkipWithError(row.error().c_str());
    benchmark::DoNotOptimize(row);
  }
}

// The same select by id as the cold lookup, prepared once, on a raw connection.
void BM_RawSqliteSelectById(benchmark::State& state) {
  Store& s = TheStore();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(s.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  MessageRow row;
  row.internals().backend = s.backend.get();
  row.Channel = s.channel;
  std::string sql = row.selectCmd("vmessage");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  std::mt19937 rng(1);
  for (auto _ : state) {
    Bytes id = MessageId(static_cast<int>(rng() % kMessages));
    sqlite3_bind_blob(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("no row");
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 9));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// A word that one message holds: the full-text match is an index lookup, and the rest is
// what the store adds around it (joining the matches to their messages, the read's
// hand-over, the scan into rows).
void BM_SearchMessages_OneHit(benchmark::State& state) {
  Store& s = TheStore();
  const int before = s.sink->automaticIndexes.load();
  int i = 0;
  for (auto _ : state) {
    auto found = s.backend->SearchMessages(s.channel, std::to_string(1000 + (i++ % 1000) * 97));
    if (!found || found->size() != 1) state.SkipWithError("wrong hits");
    benchmark::DoNotOptimize(found);
  }
  if (s.sink->automaticIndexes.load() != before)
    state.SkipWithError("SQLite built an automatic index");
}

// The same full-text match on a raw connection: the rowids of the matching rows.
void BM_RawSqliteFullTextMatch(benchmark::State& state) {
  Store& s = TheStore();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(s.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "select rowid from fts_message where fts_message match ?", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    std::abort();
  }
  int i = 0;
  for (auto _ : state) {
    std::string word = std::to_string(1000 + (i++ % 1000) * 97);
    sqlite3_bind_text(stmt, 1, word.c_str(), static_cast<int>(word.size()), SQLITE_TRANSIENT);
    int hits = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++hits;
    if (hits != 1) state.SkipWithError("wrong hits");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

BENCHMARK(BM_EnumerateMessages_Newest50);
BENCHMARK(BM_EnumerateMessages_Before50);
BENCHMARK(BM_EnumerateMessages_After50);
BENCHMARK(BM_FindMessageRowByHash_Cold);
BENCHMARK(BM_FindMessageRowByHash_Cached);
BENCHMARK(BM_RawSqliteSelectById);
BENCHMARK(BM_SearchMessages_OneHit);
BENCHMARK(BM_RawSqliteFullTextMatch);

}  // namespace
