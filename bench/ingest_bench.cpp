// Verified ingestion of one container of 5,000 regular messages of 3 authors into a store
// that holds their channel: with chain knowledge 1 every signature is checked, with 2 only
// the last of each author's run (3 checks: the signatures are as good as skipped). Beside
// it, in the same run:
// - raw crypto_sign_verify_detached over the very signatures of the container, on 1 and on
//   kVerifyThreads threads (the store's signature tasks): "ingest_vs_raw_verify" and
//   "ingest_vs_raw_verify_4t" are messages stored per second over signatures verified per
//   second;
// - the same message and full-text rows the store wrote, inserted with the bare SQLite C
//   API into a fresh channel database (same schema, same connection modes) in one
//   transaction with prepared statements: "ingest_vs_bare_insert" is the store's time over
//   the bare insert's time, the cost of the row path beyond SQLite's own
//   ("ingest_vs_bare_insert_cpu" the same on the process's CPU time);
// - the container's size on the wire and the process's peak resident memory while it is
//   stored ("peak_rss_MiB"; "peak_rss_growth_MiB" above the resident size before);
// - what a front end reads first after the batch, outside the timing: the channel's newest
//   message and the batch's last 50 messages by hash ("reads_after_us", served from the
//   caches while no write changed them).
//
// Every iteration stores into a fresh store (built, with its container, outside the timing).

#include "bench/ingest_world_bench.h"
#include "quorapp/client_backend/ingest/container_storer.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/signkeypair/sign.h"

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quor::client_backend::testing {
namespace {

constexpr int kMessages = 5000;
constexpr unsigned kVerifyThreads = 4;
constexpr size_t kReadAfter = 50;

class BenchWorld : public BenchIngestWorld {
 public:
  const Bytes& channel() const { return ch_.channel; }

  // The container: the channel's messages, authors in turn (alice through the store).
  container::Container MakeContainer(events::ChainKnowledge ck) {
    ch_ = MakeChannel("bench");
    StoreOk(ch_.events);
    container::Container c;
    Bytes prev;
    events::Backend* authors[] = {bob_->signer.get(), carol_->signer.get(), backend_.get()};
    for (int i = 0; i < kMessages; ++i) {
      auto m = Message(*authors[i % 3], ch_, TextBody(ch_, "message number " + std::to_string(i)),
                       prev, ck);
      prev = m.Footer.Hash;
      c.EventBucket.push_back(std::move(m));
    }
    return OverTheWire(c);
  }

  // The signature checks of the container as libsodium sees them: public key, signed bytes,
  // 64-byte signature.
  struct RawCheck {
    Bytes pk, message, sig;
  };
  std::vector<RawCheck> RawChecks(const container::Container& c) {
    std::vector<RawCheck> out;
    for (const auto& e : c.EventBucket) {
      auto ring = MustOk(backend_->FindAccountKeyRingRowByHash(e.Header.AuthorHash), "ring");
      std::string context(types::EventSignatureContext);
      Bytes message = context + "*" + util::JoinStringToBeSigned(e.PartsAsByteArrays());
      Bytes sig = e.Footer.Signature.substr(e.Footer.Signature.size() - crypto_sign_BYTES);
      out.push_back({ring->Sig_public_key, std::move(message), std::move(sig)});
    }
    return out;
  }

 private:
  ChannelEvents ch_;
};

double RawVerifySeconds(const std::vector<BenchWorld::RawCheck>& checks, unsigned threads) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < checks.size(); i = next++) {
      const auto& c = checks[i];
      int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(c.sig.data()),
                                           reinterpret_cast<const unsigned char*>(c.message.data()),
                                           c.message.size(),
                                           reinterpret_cast<const unsigned char*>(c.pk.data()));
      if (rc != 0) std::abort();
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process's resident memory: its peak since the last ResetPeakRss, and now (MiB).
double RssMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void MustSqlite(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The message rows (table columns) and full-text rows of a channel database, in rowid
// order, as SQLite values.
struct ChannelRows {
  std::vector<std::vector<sqlite3_value*>> message, text;
  ChannelRows() = default;
  ChannelRows(const ChannelRows&) = delete;
  ~ChannelRows() {
    for (auto* list : {&message, &text})
      for (auto& row : *list)
        for (auto* v : row) sqlite3_value_free(v);
  }
};

constexpr const char* kMessageColumns =
    "id, parent, prev, author_keyring, client_creation_time, category, "
    "deleteable_content_hash, sig, server_hint, creation_time, deletion_token, data, author, "
    "channel";

void ReadRows(sqlite3* db, const std::string& sql, std::vector<std::vector<sqlite3_value*>>& out) {
  sqlite3_stmt* stmt = nullptr;
  MustSqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<sqlite3_value*> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i)
      row.push_back(sqlite3_value_dup(sqlite3_column_value(stmt, i)));
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
}

void ReadChannelRows(const std::string& file, ChannelRows& rows) {
  sqlite3* db = nullptr;
  MustSqlite(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  ReadRows(db, std::string("select ") + kMessageColumns + " from message order by rowid",
           rows.message);
  ReadRows(db, "select id, text from fts_message order by rowid", rows.text);
  sqlite3_close(db);
  if (rows.message.size() != kMessages || rows.text.size() != kMessages) std::abort();
}

// Seconds of CPU time of the whole process (every task of the store).
double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds to insert `rows` into a fresh channel database at `file` with the bare C API: one
// transaction, two prepared statements, the full-text row under the message's rowid.
double BareInsertSeconds(const std::string& file, const ChannelRows& rows, double* cpu) {
  auto conn = dbutil::OpenQuorConnection(file);  // the store's connection modes
  if (!conn) std::abort();
  std::stringstream schema;
  schema
      << std::ifstream(std::string(QUOR_SCHEMA_DIR) + "/per_local_account_and_channel.sql").rdbuf();
  if (!(*conn)->ExecScript(schema.str())) std::abort();
  sqlite3* db = (*conn)->Raw();
  sqlite3_stmt* message = nullptr;
  sqlite3_stmt* text = nullptr;
  const double c0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  MustSqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  MustSqlite(sqlite3_prepare_v2(db,
                                (std::string("insert into message (") + kMessageColumns +
                                 ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                    .c_str(),
                                -1, &message, nullptr),
             db);
  MustSqlite(sqlite3_prepare_v2(db, "insert into fts_message (rowid, id, text) values (?, ?, ?)",
                                -1, &text, nullptr),
             db);
  for (size_t r = 0; r < rows.message.size(); ++r) {
    for (size_t i = 0; i < rows.message[r].size(); ++i)
      sqlite3_bind_value(message, static_cast<int>(i + 1), rows.message[r][i]);
    MustSqlite(sqlite3_step(message), db);
    sqlite3_reset(message);
    sqlite3_bind_int64(text, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_value(text, 2, rows.text[r][0]);
    sqlite3_bind_value(text, 3, rows.text[r][1]);
    MustSqlite(sqlite3_step(text), db);
    sqlite3_reset(text);
  }
  sqlite3_finalize(message);
  sqlite3_finalize(text);
  MustSqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  *cpu += ProcessCpuSeconds() - c0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StoreContainer(benchmark::State& state) {
  quorlog::SetSink(std::make_shared<NullSink>());
  auto ck = static_cast<events::ChainKnowledge>(state.range(0));
  double ingest = 0, raw1 = 0, raw4 = 0, bare = 0, peak = 0, growth = 0, wire = 0;
  double ingestCpu = 0, bareCpu = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dbutil::testing::TempDir dir;
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    auto world = std::make_unique<BenchWorld>();
    world->Up();
    container::Container c = world->MakeContainer(ck);
    wire = static_cast<double>(c.MarshalToBytes().size()) / (1024.0 * 1024.0);
    {
      auto checks = world->RawChecks(c);
      raw1 += RawVerifySeconds(checks, 1);
      raw4 += RawVerifySeconds(checks, kVerifyThreads);
    }
    ResetPeakRss();
    const double before = RssMiB("VmRSS:");
    state.ResumeTiming();

    const double c0 = ProcessCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto stored = world->store().StoreContainer(c);
    ingest += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ingestCpu += ProcessCpuSeconds() - c0;

    state.PauseTiming();
    peak = std::max(peak, RssMiB("VmHWM:"));
    growth = std::max(growth, RssMiB("VmHWM:") - before);
    if (!stored) {
      state.SkipWithError(stored.error().c_str());
      break;
    }
    {
      // What a front end reads first after the batch: the channel's newest message and the
      // batch's last kReadAfter messages by hash, all just stored.
      auto r0 = std::chrono::steady_clock::now();
      if (!world->store().LatestMessageInChannelForCategory(world->channel(),
                                                            events::MessageCategoryRegular))
        std::abort();
      for (size_t i = c.EventBucket.size() - kReadAfter; i < c.EventBucket.size(); ++i) {
        if (!world->store().FindMessageRowByHash(c.EventBucket[i].Footer.Hash, world->channel()))
          std::abort();
      }
      after += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    }
    {
      ChannelRows rows;
      auto file =
          dbutil::DatabaseFilePath(world->store().channelSchemaName(world->channel()) + ".sqlite");
      if (!file) std::abort();
      ReadChannelRows(*file, rows);
      bare += BareInsertSeconds(dir.Join("bare.sqlite"), rows, &bareCpu);
    }
    world->Down();
    world.reset();
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations()) * kMessages;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["ingest_msgs_per_s"] = n / ingest;
  state.counters["raw_verify_per_s"] = n / raw1;
  state.counters["raw_verify_4t_per_s"] = n / raw4;
  state.counters["ingest_vs_raw_verify"] = raw1 / ingest;
  state.counters["ingest_vs_raw_verify_4t"] = raw4 / ingest;
  state.counters["bare_insert_rows_per_s"] = n / bare;
  state.counters["ingest_vs_bare_insert"] = ingest / bare;
  // The same on the CPU time of the process, which other programs on the machine disturb
  // less than the wall clock.
  state.counters["ingest_vs_bare_insert_cpu"] = ingestCpu / bareCpu;
  state.counters["reads_after_us"] = after * 1e6 / static_cast<double>(state.iterations());
  state.counters["container_MiB"] = wire;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_rss_growth_MiB"] = growth;
}
// The first step of storing the same container (signatures skipped) on its own: duplicates
// dropped, hashes checked, channels found, signatures selected (ContainerStorer::New). The
// storer is dropped outside the timing, as StoreContainer drops it beside the commit.
void BM_PrepareContainer(benchmark::State& state) {
  quorlog::SetSink(std::make_shared<NullSink>());
  dbutil::testing::TempDir dir;
  dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
  auto world = std::make_unique<BenchWorld>();
  world->Up();
  container::Container c = world->MakeContainer(static_cast<events::ChainKnowledge>(2));
  for (auto _ : state) {
    auto storer = ContainerStorer::New(world->store(), c.EventBucket);
    state.PauseTiming();
    if (!storer) {
      state.SkipWithError(storer.error().ErrorMessage.c_str());
      break;
    }
    storer->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  world->Down();
}
BENCHMARK(BM_PrepareContainer)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_StoreContainer)
    ->ArgName("chain_knowledge")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quor::client_backend::testing
