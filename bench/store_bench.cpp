// One channel database with 10k and 100k messages: a message looked up by id, and a page of
// 50 messages before an anchor by creation time, both through the message view with the
// row type's statements. Beside each, the same statement through the raw SQLite C API, so
// that the cost of our layer shows as a ratio. With the indexes of the schema files both
// reads stay logarithmic: the 100k figures should be close to the 10k ones.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorapp/client_backend/rows/message_rows.h"
#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"

namespace {

using quor::Bytes;
using quor::client_backend::MessageRow;
using quor::client_backend::RowStore;
using quor::dbutil::Blob;
using quor::dbutil::Conn;
using quor::dbutil::Text;

// Serves both as the row limit and as the lowest anchor index, so that an anchor has about a full
// page of messages before it.
constexpr int kPage = 50;
// The paging clause of the message list ("paging-before-id").
constexpr const char* kPagingBefore =
    "\n\t\twhere\n\t\t\tchannel = ?1 and\n\t\t\tcreation_time <= (select creation_time\n\t\t\t\t\t  "
    "from %s\n\t\t\t\t\t  where id=?2 limit 1) and\n\t\t\tid != ?2\n\t\torder by creation_time "
    "desc\n\t\tlimit ?3";

class BenchStore : public RowStore {
 public:
  std::string_view StorageName() const override { return "0123456789abcdef0123456789abcdef"; }
};

// Writes i into the first four bytes, lowest byte first, so distinct indexes give distinct ids.
// For example 10000 is 0x2710 and gives 10 27 00 00, then zeros up to the final 'm'. Byte order
// therefore differs from insertion order: the id of 256 sorts right after that of 0.
Bytes MessageId(int i) {
  Bytes id(32, '\0');
  for (int b = 0; b < 4; ++b) id[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  id[31] = 'm';
  return id;
}

// A channel database holding `n` messages, made once per size for the whole run.
struct ChannelDb {
  quor::dbutil::testing::TempDir dir;
  BenchStore store;
  Bytes channel = Bytes(32, 'c');
  std::unique_ptr<Conn> conn;
  std::string view;   // "<schema>.vmessage"
  int n = 0;

  explicit ChannelDb(int count) : n(count) {
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
    quor::dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    std::string schema = quor::dbutil::ChannelSchemaName(store.StorageName(), channel);
    std::string file = dir.Join(schema + ".sqlite");
    if (!quor::dbutil::UpgradeChannelDb(file)) std::abort();
    // The connection's main database is in memory; the channel file is attached under its schema
    // name, which is also the stem of the file name.
    conn = std::move(*quor::dbutil::OpenQuorConnection(":memory:"));
    if (!conn->Exec("attach $1 as " + schema, {Text(file)})) std::abort();
    if (!quor::dbutil::SetConnMode(*conn, schema)) std::abort();
    MessageRow row;
    // Backend and channel are set before getTableName, which takes no arguments and has only the
    // row to work from.
    row.internals().backend = &store;
    row.Channel = channel;
    view = row.getTableName();
    // One transaction holds all the inserts; without it SQLite would commit each row on its own
    // and the 100k build would take far longer.
    if (!conn->Exec("BEGIN")) std::abort();
    auto insert = conn->Prepare(row.insertCmd(view));
    if (!insert) std::abort();
    // The fixed seed, with one draw per row, gives the same data on each run, and the 100k
    // database starts with the same rows as the 10k one.
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) {
      row.Id = MessageId(i);
      row.Parent = Bytes(32, 'k');
      row.Author_keyring = Bytes(32, 'a');
      row.Author = Bytes(32, static_cast<char>('A' + i % 8));
      row.Category = 1;
      row.Sig = Bytes(64, 's');
      row.Server_hint = Bytes(48, 'h');
      row.Deletion_token = Bytes(24, 't');
      // Message i lands between i * 1000 and i * 1000 + 2999 past the base, so it can be overtaken
      // by the next two messages but not by the third: message 10 ends at 12999 at the latest, and
      // message 13 starts at 13000 at the earliest.
      row.Data = Bytes(200, 'd');
      // Mostly in order of arrival, with some jitter, as server times are.
      row.Creation_time = 1'700'000'000'000ULL + static_cast<uint64_t>(i) * 1000 + rng() % 3000;
      row.Client_creation_time = row.Creation_time - 5;
      row.Text = "message number " + std::to_string(i) + " about things";
      auto values = row.columnValues();
      if (!insert->Exec(quor::client_backend::ToArgs(values))) std::abort();
    }
    insert->Close();
    if (!conn->Exec("COMMIT")) std::abort();
  }
};

// Indexing the map adds an empty pointer for a new size, which is then filled. The benchmarks call
// this before their timing loop, so the build isn't measured, and later benchmarks of the same
// size reuse the database.
ChannelDb& Db(int n) {
  static std::map<int, std::unique_ptr<ChannelDb>> dbs;
  auto& db = dbs[n];
  if (!db) db = std::make_unique<ChannelDb>(n);
  return *db;
}

void BM_LookupById(benchmark::State& state) {
  ChannelDb& db = Db(static_cast<int>(state.range(0)));
  MessageRow row;
  row.internals().backend = &db.store;
  row.Channel = db.channel;
  auto select = db.conn->Prepare(row.selectCmd(db.view));
  // The destinations are made once from the row's columns, and each Scan writes through them into
  // row, which must stay alive as long as they are used.
  auto dests = quor::client_backend::ToDests(row.columnValues());
  std::mt19937 rng(1);
  for (auto _ : state) {
    // The remainder keeps the index within 0 to n - 1, so each id exists and a miss is an error.
    Bytes id = MessageId(static_cast<int>(rng() % db.n));
    if (!select->QueryRow({Blob(id)}).Scan(dests)) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(row.Creation_time);
  }
}

void BM_LookupByIdRaw(benchmark::State& state) {
  ChannelDb& db = Db(static_cast<int>(state.range(0)));
  MessageRow row;
  row.internals().backend = &db.store;
  row.Channel = db.channel;
  std::string sql = row.selectCmd(db.view);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.conn->Raw(), sql.c_str(), -1, &stmt, nullptr);
  // The same seed as in BM_LookupById, so both draw the same sequence of ids.
  std::mt19937 rng(1);
  for (auto _ : state) {
    Bytes id = MessageId(static_cast<int>(rng() % db.n));
    // SQLITE_TRANSIENT makes SQLite take its own copy; id is destroyed at the end of each
    // iteration while the binding outlives the reset.
    sqlite3_bind_blob(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("lookup failed");
    int64_t t = sqlite3_column_int64(stmt, 9);
    benchmark::DoNotOptimize(t);
    // The step stopped on a row, so the statement is still active; without the reset, the next
    // bind would be refused.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

// Puts the view name into the sub-select that finds the anchor's time. Both page benchmarks take
// their SQL from here, so they run the same statement: ?1 is the channel, ?2 the anchor id, used
// twice, and ?3 the limit.
std::string PageSql(const ChannelDb& db, MessageRow& row) {
  return row.selectCmdWhere(db.view, quor::Sprintf(kPagingBefore, db.view.c_str()));
}

void BM_PageOf50ByCreationTime(benchmark::State& state) {
  ChannelDb& db = Db(static_cast<int>(state.range(0)));
  MessageRow row;
  row.internals().backend = &db.store;
  row.Channel = db.channel;
  auto page = db.conn->Prepare(PageSql(db, row));
  auto dests = quor::client_backend::ToDests(row.columnValues());
  std::mt19937 rng(2);
  for (auto _ : state) {
    // Anchors run from 50 to n - 1; with 10000 messages the remainder is taken by 9950, giving 50
    // to 9999.
    Bytes anchor = MessageId(kPage + static_cast<int>(rng() % (db.n - kPage)));
    auto rows = page->Query({Blob(db.channel), Blob(anchor), kPage});
    int got = 0;
    // An error from Next reads as false and ends the loop like the last row does, so a failed
    // query shows up as a short page below.
    while (rows && rows->Next().value_or(false)) {
      if (!rows->Scan(dests)) state.SkipWithError("scan failed");
      ++got;
    }
    // Jitter can put up to two earlier messages after the anchor: for anchor 50, messages 0 to 47
    // are certain to precede it, which gives at least 48 rows. The limit of 45 leaves room for
    // that.
    if (got < kPage - 5) state.SkipWithError("short page");
    benchmark::DoNotOptimize(got);
  }
}

void BM_PageOf50ByCreationTimeRaw(benchmark::State& state) {
  ChannelDb& db = Db(static_cast<int>(state.range(0)));
  MessageRow row;
  row.internals().backend = &db.store;
  row.Channel = db.channel;
  std::string sql = PageSql(db, row);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.conn->Raw(), sql.c_str(), -1, &stmt, nullptr);
  std::mt19937 rng(2);
  for (auto _ : state) {
    Bytes anchor = MessageId(kPage + static_cast<int>(rng() % (db.n - kPage)));
    sqlite3_bind_blob(stmt, 1, db.channel.data(), static_cast<int>(db.channel.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, anchor.data(), static_cast<int>(anchor.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 3, kPage);
    int got = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Fetches 17 columns of each row, so the raw loop also pays for reading values and not just
      // for stepping.
      for (int c = 0; c < 17; ++c) benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
      ++got;
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(got);
  }
  sqlite3_finalize(stmt);
}

// The argument is the message count handed to Db, so the eight runs share two databases.
BENCHMARK(BM_LookupById)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_LookupByIdRaw)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_PageOf50ByCreationTime)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_PageOf50ByCreationTimeRaw)->Arg(10'000)->Arg(100'000);

}  // namespace
