// A whole asynchronous search through the application object, on a generated store of
// 4 organisations of 25 channels and 1,000,000 messages (store_gen.h): StartSearch,
// PollSearch until finished, SearchMessageResults of the first 50 results of the whole
// search, DestroySearch. Warm; 50 runs per query; p50 and p95 in milliseconds.
//
// Baseline, in the same run, on the same channel files through plain SQLite connections
// opened before timing: per channel and result kind the day-count statement (the full-text
// MATCH, or for attachments the LIKE over search_attachment, joined to message with the
// same filters, grouped by day), then the row statement of the days the page needs, the
// rows merged by time. "vs_base_p95" is our p95 over the baseline's.
//
// Also, without target: the first search after StartUp, a page at 5,000, and the channel
// databases attached per search ("attaches", counted from the store's log lines; 100
// channels, 31 slots per connection).
//
// SEARCH_BENCH_MESSAGES=<n> sets the store's size (default 1,000,000).

#include "bench/search_gen/store_gen.h"
#include "quorapp/search/address.h"
#include "quorapp/search/full_config.h"
#include "quorapp/search/search_sql.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

using Clock = std::chrono::steady_clock;
// Also the fixed iteration count of each registered query, so the percentiles in Measure rest on
// 50 samples.
constexpr int kRuns = 50;
constexpr search::SumT kPage = 50;

// Drops the log, counting the channel databases attached.
class CountingSink final : public quorlog::Sink {
 public:
  // The count depends on the wording "Attaching " with its trailing space. If that log message
  // changes, the attaches figures drop to zero with no error.
  void Write(std::string_view line) override {
    if (line.find("Attaching ") != std::string_view::npos) attaches.fetch_add(1);
  }
  // Atomic because searches run asynchronously and log lines can come from threads other than the
  // one reading the count.
  std::atomic<int64_t> attaches{0};
};

// One benchmark case. The author filter travels in users, beside the URL, while terms, dates and
// result type are in the URL itself. pageStart is the zero-based index of the first result to
// fetch.
struct Query {
  std::string name;
  std::string url;
  std::vector<std::string> users;
  search::SumT pageStart = 0;
};

// One run's figures.
struct Run {
  double ms = 0;
  search::SumT results = 0;
  size_t page = 0;
};

// The state all benchmarks share: the generated store with its application object, and the plain
// connections of the baseline. schemas, bare and store->channels run in parallel, so index c means
// the same channel in all three.
struct World {
  std::unique_ptr<searchgen::GeneratedStore> store;
  std::shared_ptr<client_backend::ClientBackend> backend;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::vector<std::string> schemas;
  std::vector<sqlite3*> bare;  // one per channel, its database attached under its schema
  double firstSearchMs = 0;
  int64_t firstSearchAttaches = 0;
  int searchNumber = 0;

  World() {
    searchgen::StoreOptions options;
    if (const char* n = ::getenv("SEARCH_BENCH_MESSAGES")) options.messages = std::atoi(n);
    const auto t0 = Clock::now();
    store = searchgen::GenerateStore(options);
    // Installed after the store is generated, so lines logged during generation don't enter the
    // count.
    quorlog::SetSink(sink);
    std::fprintf(stderr, "store of %d messages in %zu channels made in %.1f s\n", options.messages,
                 store->channels.size(),
                 std::chrono::duration<double>(Clock::now() - t0).count());
    for (const auto& [term, hits] : store->plantedHits) std::fprintf(stderr, "  %s: %d\n", term.c_str(), hits);
    auto b = store->app->backendFor("bench");
    if (!b) throw std::runtime_error(b.error().Text());
    backend = *b;
  }
  ~World() {
    for (sqlite3* db : bare) sqlite3_close(db);
  }

  // The plain connections, opened once (after the first search, which must find the
  // store as StartUp left it).
  void OpenBare() {
    // A second call does nothing, which keeps schemas and bare at one entry per channel.
    if (!bare.empty()) return;
    for (const auto& c : store->channels) {
      const std::string schema = backend->GetMessageSchema(*c.row);
      sqlite3* db = nullptr;
      // The main database is an empty in-memory one. The channel file is attached under the schema
      // name the search statements are built with, so the same SQL runs here. One connection per
      // channel also keeps the baseline clear of the limit on attached databases.
      if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw std::runtime_error("open");
      const std::string attach =
          "attach '" + store->dir.Join(schema + ".sqlite") + "' as " + schema;
      if (sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
      }
      schemas.push_back(schema);
      bare.push_back(db);
    }
  }

  // Runs one search through the application object and times it from before StartSearch to after
  // DestroySearch, so fetching the page and tearing down are both part of the figure. Any error
  // the application reports throws, so a failed search can't pass as a fast one.
  Run Ours(const Query& q) {
    // The counter gives each run its own id, so no run polls or destroys the search of another.
    const std::string id = "bench-" + std::to_string(++searchNumber);
    quorapp::quorAppImpl& app = *store->app;
    const auto t0 = Clock::now();
    search::Overview o = app.StartSearch(id, q.url, search::SearchOptions{q.users});
    if (!o.Error.empty()) throw std::runtime_error(q.name + ": " + o.Error);
    while (!o.Finished) {
      // Yields instead of sleeping, because a sleep interval would be added to the measured time.
      // If StartSearch already returns a finished overview, the loop is skipped.
      std::this_thread::yield();
      o = app.PollSearch(id);
    }
    if (!o.Error.empty()) throw std::runtime_error(q.name + ": " + o.Error);
    Run r;
    r.results = o.Results;
    // With no result at pageStart the page stays 0 and no page is requested. Otherwise stop is
    // clamped: 5,020 results and pageStart 5,000 give the range 5,000 to 5,020.
    if (o.Results > q.pageStart) {
      const search::SumT stop = std::min<search::SumT>(o.Results, q.pageStart + kPage);
      search::MessageResults page = app.SearchMessageResults(id, "", "", q.pageStart, stop);
      if (!page.Error.empty()) throw std::runtime_error(q.name + ": " + page.Error);
      r.page = page.Messages.size();
    }
    app.DestroySearch(id);
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r;
  }

  // Answers the same query with direct SQLite statements, one channel after the other on the
  // calling thread. Parsing the URL and filling the config come before the clock starts, so only
  // building and running the statements, merging and sorting are timed.
  Run Baseline(const Query& q) {
    auto url = search::parseSearchUrl(q.url);
    if (!url) throw std::runtime_error(url.error().Text());
    search::FullConfig config;
    config.backend = backend;
    config.urlConfig = *url;
    config.options.Users = q.users;
    // The result kinds to query, in the form the statement builders take: false for attachments,
    // true for messages.
    std::vector<bool> kinds;
    if (url->resultsAttachments) kinds.push_back(false);
    if (url->resultsMessages) kinds.push_back(true);

    const auto t0 = Clock::now();
    // Day counts per channel and kind, summed per day.
    std::map<uint32_t, search::SumT> perDay;
    // Channel and kind pairs that had at least one day with results. The row statements run for
    // these alone.
    std::vector<std::pair<size_t, bool>> withResults;
    for (size_t c = 0; c < bare.size(); ++c) {
      for (bool kind : kinds) {
        search::Statement s = search::dayCountStatement(config, *store->channels[c].row, schemas[c], kind);
        bool any = false;
        // Column 0 is the day and column 1 its count. Counts of the same day from different
        // channels and kinds add up in one entry, and the map keeps the days in ascending order
        // for the walk below.
        Step(bare[c], s, [&](sqlite3_stmt* st) {
          perDay[static_cast<uint32_t>(sqlite3_column_int64(st, 0))] +=
              static_cast<search::SumT>(sqlite3_column_int64(st, 1));
          any = true;
        });
        if (any) withResults.emplace_back(c, kind);
      }
    }
    Run r;
    for (const auto& [day, n] : perDay) r.results += n;
    if (r.results > q.pageStart) {
      const search::SumT stop = std::min<search::SumT>(r.results, q.pageStart + kPage);
      // The days (from, to] that hold results pageStart .. stop-1.
      uint32_t from = 0, to = 0;
      search::SumT before = 0, sum = 0;
      bool started = false;
      // Finds the day range and the number of results before it. Say the days 10, 11 and 12 hold
      // 30, 40 and 50 results, with pageStart 50 and stop 100. Day 10 ends at 30, so from becomes
      // 10. Day 11 reaches 70, which passes 50, so before is fixed at 30. Day 12 reaches 120 and
      // ends the loop with to at 12. Rows are then read for days 11 and 12, and the page starts 20
      // rows in.
      for (const auto& [day, n] : perDay) {
        if (!started && sum + n > q.pageStart) {
          started = true;
          before = sum;
        }
        // from ends as the last day wholly before the page, and is excluded from the range. It
        // stays 0 when the page starts in the first day.
        if (!started) from = day;
        sum += n;
        to = day;
        if (sum >= stop) break;
      }
      std::vector<std::pair<int64_t, int64_t>> rows;  // creation time, storage order
      for (const auto& [c, kind] : withResults) {
        search::Statement s =
            search::rowStatement(config, *store->channels[c].row, schemas[c], kind, from, to);
        // Looked up by name on the first row of each statement, so the code doesn't depend on
        // where the column stands in the select list.
        int timeColumn = -1;
        Step(bare[c], s, [&](sqlite3_stmt* st) {
          if (timeColumn < 0) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
              if (std::string(sqlite3_column_name(st, i)) == "creation_time") timeColumn = i;
            }
          }
          // The second member is the row's arrival number, which settles ties between equal
          // creation times in favour of the row read first.
          rows.emplace_back(sqlite3_column_int64(st, timeColumn), static_cast<int64_t>(rows.size()));
          for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // Reads every column so that the cost of fetching the row's content is counted.
            // DoNotOptimize keeps the compiler from dropping the unused values.
            benchmark::DoNotOptimize(sqlite3_column_blob(st, i));
          }
        });
      }
      std::stable_sort(rows.begin(), rows.end());
      // Can't go below zero: before is only fixed while the running sum is still at or under
      // pageStart.
      const size_t first = q.pageStart - before;
      // The inner min keeps the unsigned subtraction from wrapping: with 10 rows and first at 20
      // it gives 10 - 10 = 0 rather than a huge number.
      r.page = std::min<size_t>(rows.size() - std::min(rows.size(), first), stop - q.pageStart);
    }
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r;
  }

  // Prepares the statement, binds its arguments, calls onRow for each row and finalizes. The
  // statement handle passed to onRow is valid only during that call, and so are the column values
  // read from it.
  template <class F>
  static void Step(sqlite3* db, const search::Statement& s, F&& onRow) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, s.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    auto args = s.args.Views();
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers bound parameters from 1.
      const int at = static_cast<int>(i + 1);
      const auto& a = args[i];
      switch (a.kind()) {
        case dbutil::Arg::Kind::kNull:
          sqlite3_bind_null(st, at);
          break;
        case dbutil::Arg::Kind::kInt:
          sqlite3_bind_int64(st, at, a.int_value());
          break;
        case dbutil::Arg::Kind::kReal:
          sqlite3_bind_double(st, at, a.real_value());
          break;
        case dbutil::Arg::Kind::kText:
          // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the binding doesn't
          // depend on how long the view lives.
          sqlite3_bind_text(st, at, a.bytes().data(), static_cast<int>(a.bytes().size()),
                            SQLITE_TRANSIENT);
          break;
        case dbutil::Arg::Kind::kBlob:
          sqlite3_bind_blob(st, at, a.bytes().data(), static_cast<int>(a.bytes().size()),
                            SQLITE_TRANSIENT);
          break;
      }
    }
    while (sqlite3_step(st) == SQLITE_ROW) onRow(st);
    sqlite3_finalize(st);
  }
};

// Built on first use, by whichever benchmark runs first, and then shared. The order inside
// matters: the first search has to be timed before OpenBare touches the channel files and before
// any other search warms the application.
World& TheWorld() {
  static World* w = [] {
    auto* made = new World();
    // The first search after StartUp, cold.
    Query first{"first", "kestivon://search?text=plantedcharlie", {}, 0};
    const int64_t a0 = made->sink->attaches.load();
    made->firstSearchMs = made->Ours(first).ms;
    made->firstSearchAttaches = made->sink->attaches.load() - a0;
    made->OpenBare();
    return made;
  }();
  return *w;
}

// Takes the vector by value, so sorting leaves the caller's order alone. v must not be empty. With
// 50 samples, 0.95 gives index 47 (from 47.5), the 48th smallest, and 0.50 gives index 25. The min
// keeps p = 1 inside the vector.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Carries each query's baseline p95, keyed by query name, from the baseline benchmark to the later
// one that divides by it.
std::map<std::string, double>& BaselineP95() {
  static std::map<std::string, double> m;
  return m;
}

void Measure(benchmark::State& state, const Query& q, bool baseline) {
  World& w = TheWorld();
  auto once = [&] { return baseline ? w.Baseline(q) : w.Ours(q); };
  // This run is outside the timed loop, and the attach count is read after it, so neither its time
  // nor its attaches show in the figures.
  once();  // warm
  std::vector<double> ms;
  Run last;
  const int64_t a0 = w.sink->attaches.load();
  for (auto _ : state) {
    last = once();
    ms.push_back(last.ms);
    // Manual time is given in seconds, hence the division. It reports the run's own clock, which
    // leaves out the setup in Baseline.
    state.SetIterationTime(last.ms / 1000);
  }
  const double p95 = Percentile(ms, 0.95);
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p95_ms"] = p95;
  state.counters["results"] = last.results;
  state.counters["page"] = static_cast<double>(last.page);
  if (baseline) {
    BaselineP95()[q.name] = p95;
  } else {
    state.counters["attaches"] =
        static_cast<double>(w.sink->attaches.load() - a0) / static_cast<double>(ms.size());
    // The ratio is left out when the query's baseline hasn't run, for instance when a filter
    // selects only the search benchmarks.
    if (auto it = BaselineP95().find(q.name); it != BaselineP95().end() && it->second > 0) {
      state.counters["vs_base_p95"] = p95 / it->second;
    }
  }
}

// Reports the time recorded while the world was built. A cold first search can't be repeated in
// the same process, so it is registered with a single iteration.
void FirstAfterStartUp(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) state.SetIterationTime(w.firstSearchMs / 1000);
  state.counters["first_ms"] = w.firstSearchMs;
  state.counters["attaches"] = static_cast<double>(w.firstSearchAttaches);
}

std::vector<Query> Queries() {
  // The author and date filters: one author of 20, the middle half of the year.
  const std::string author = util::UserStrFromID(searchgen::AuthorId(3, 20));
  // In Unix seconds, starting at day 19,000. The filter runs from 1,649,484,000 to 1,665,252,000,
  // a quarter and three quarters of the way through the 365 days.
  const uint64_t first = 19000ull * 86400, span = 365ull * 86400;
  const std::string dates =
      "&date_from=" + std::to_string(first + span / 4) + "&date_to=" + std::to_string(first + 3 * span / 4);
  std::vector<Query> q;
  for (const char* term : {"plantedalpha", "plantedbravo", "plantedcharlie", "planteddelta"}) {
    q.push_back({std::string(term) + "/message", std::string("kestivon://search?text=") + term + "&resulttype=message"});
    q.push_back({std::string(term) + "/default", std::string("kestivon://search?text=") + term});
  }
  q.push_back({"two_terms", "kestivon://search?text=plantedcharlie+planteddelta"});
  q.push_back({"term_author_dates", "kestivon://search?text=planteddelta" + dates, {author}});
  // Without target.
  q.push_back({"blank_author_dates", "kestivon://search?resulttype=message" + dates, {author}});
  q.push_back({"attachment_only", "kestivon://search?resulttype=attachment"});
  q.push_back({"term_in_10pct", "kestivon://search?text=plantedecho"});
  q.push_back({"page_at_5000", "kestivon://search?text=planteddelta", {}, 5000});
  return q;
}

// The initializer registers the benchmarks before main runs. The bool exists only to give it
// something to initialize.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("BM_SearchFirstAfterStartUp", FirstAfterStartUp)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (const Query& q : Queries()) {
    // Registered ahead of the search on the same query, because that one reads the p95 this one
    // stores. The lambda copies q, since it runs after the vector from Queries() is gone.
    benchmark::RegisterBenchmark(("BM_SearchBaseline/" + q.name).c_str(),
                                 [q](benchmark::State& s) { Measure(s, q, true); })
        ->Iterations(kRuns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Search/" + q.name).c_str(),
                                 [q](benchmark::State& s) { Measure(s, q, false); })
        ->Iterations(kRuns)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace quor
