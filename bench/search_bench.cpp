// The merges of the search's result tree beside std::merge of the same keys:
// - two cumulative day histograms of 3,650 days each (ten years, half of the days shared),
//   beside std::merge of their day numbers;
// - two result lists of 5,000 message rows each (some of equal creation time, ordered by
//   session key), beside std::merge of the same rows with the same order.
// Each merge makes its output anew, with room for both inputs, as ours does. "vs_std" is
// our time over std::merge's, measured just before in the same run.

#include "quorapp/search/time_spans.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quor::search {
namespace {

constexpr int kDays = 3650;
constexpr int kRows = 5000;

SortedTimeSpans Histogram(TimeT first_day) {
  SortedTimeSpans h;
  for (int i = 0; i < kDays; ++i) h.push_back({first_day + TimeT(i), SumT(1 + i % 7)});
  h.SumUp();
  return h;
}

std::vector<TimeT> Days(const SortedTimeSpans& h) {
  std::vector<TimeT> out;
  for (const auto& s : h) out.push_back(s.time);
  return out;
}

SortedMessages Rows(uint64_t step, char key) {
  SortedMessages out;
  for (int i = 0; i < kRows; ++i) {
    auto row = std::make_shared<client_backend::MessageRow>();
    row->Creation_time = 1700000000000 + step * uint64_t(i);
    row->Parent = std::string(32, key);
    out.push_back(std::move(row));
  }
  return out;
}

bool RowLess(const std::shared_ptr<client_backend::MessageRow>& x,
             const std::shared_ptr<client_backend::MessageRow>& y) {
  return x->Creation_time < y->Creation_time ||
         (x->Creation_time == y->Creation_time && x->Parent < y->Parent);
}

double std_spans_ns = 0;
double std_rows_ns = 0;

void Report(benchmark::State& state, double elapsed_ns, double& baseline, bool is_baseline) {
  const double per_op = elapsed_ns / double(state.iterations());
  if (is_baseline) {
    baseline = per_op;
  } else if (baseline > 0) {
    state.counters["vs_std"] = per_op / baseline;
  }
}

template <class F>
double Timed(benchmark::State& state, F f) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_StdMergeOfDays(benchmark::State& state) {
  const auto a = Days(Histogram(1)), b = Days(Histogram(1 + kDays / 2));
  const double ns = Timed(state, [&] {
    std::vector<TimeT> out;
    out.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  });
  Report(state, ns, std_spans_ns, true);
}
BENCHMARK(BM_StdMergeOfDays);

void BM_SortedTimeSpansMerge(benchmark::State& state) {
  const auto a = Histogram(1), b = Histogram(1 + kDays / 2);
  const double ns = Timed(state, [&] {
    SortedTimeSpans out = a.Merge(b);
    benchmark::DoNotOptimize(out.data());
  });
  Report(state, ns, std_spans_ns, false);
}
BENCHMARK(BM_SortedTimeSpansMerge);

void BM_StdMergeOfRows(benchmark::State& state) {
  const auto a = Rows(2, 'a'), b = Rows(3, 'b');
  const double ns = Timed(state, [&] {
    SortedMessages out;
    out.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), RowLess);
    benchmark::DoNotOptimize(out.data());
  });
  Report(state, ns, std_rows_ns, true);
}
BENCHMARK(BM_StdMergeOfRows);

void BM_SortedMessagesMerge(benchmark::State& state) {
  const auto a = Rows(2, 'a'), b = Rows(3, 'b');
  const double ns = Timed(state, [&] {
    SortedMessages out = a.Merge(b);
    benchmark::DoNotOptimize(out.data());
  });
  Report(state, ns, std_rows_ns, false);
}
BENCHMARK(BM_SortedMessagesMerge);

}  // namespace
}  // namespace quor::search
