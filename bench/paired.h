#pragma once

// Paired benchmarks: each iteration runs both sides once, timed apart, so both share the
// same load.
// - RunPaired: the direct way beside the facade's way. Counters "direct_us" and
//   "facade_us" per iteration and "ratio", the facade's time over the direct way's.
// - RunWholeOverParts: a whole operation beside its parts run alone. Counters
//   "<whole>_us" and "<part>_us" per iteration and "ratio", the whole's time over the sum
//   of the parts'.

#include "quorlib/quorerr/error.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>

namespace quor::bench {

// `direct` and `facade` give true on success; a failure ends the run with `failure`.
template <class Direct, class Facade>
void RunPaired(benchmark::State& state, Direct&& direct, Facade&& facade, const char* failure) {
  using clock = std::chrono::steady_clock;
  clock::duration direct_time{}, facade_time{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const bool a = direct();
    const auto t1 = clock::now();
    const bool b = facade();
    const auto t2 = clock::now();
    if (!a || !b) {
      state.SkipWithError(failure);
      break;
    }
    direct_time += t1 - t0;
    facade_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || direct_time.count() == 0) return;
  using us = std::chrono::duration<double, std::micro>;
  state.counters["direct_us"] = us(direct_time).count() / n;
  state.counters["facade_us"] = us(facade_time).count() / n;
  state.counters["ratio"] = us(facade_time).count() / us(direct_time).count();
}

// `whole` gives the whole operation's duration, `parts` the durations of its N parts in
// the order of `part_names`; an error ends the run with its text.
template <size_t N, class Whole, class Parts>
void RunWholeOverParts(benchmark::State& state, Whole&& whole, Parts&& parts,
                       const std::string& whole_name,
                       const std::array<const char*, N>& part_names) {
  using clock = std::chrono::steady_clock;
  using us = std::chrono::duration<double, std::micro>;
  clock::duration whole_time{};
  std::array<clock::duration, N> part_times{};
  for (auto _ : state) {
    Result<clock::duration> a = whole();
    Result<std::array<clock::duration, N>> b = parts();
    if (!a || !b) {
      state.SkipWithError((a ? b.error() : a.error()).c_str());
      break;
    }
    whole_time += *a;
    for (size_t i = 0; i < N; ++i) part_times[i] += (*b)[i];
  }
  const double n = static_cast<double>(state.iterations());
  clock::duration sum{};
  for (const auto& t : part_times) sum += t;
  if (n == 0 || sum.count() == 0) return;
  state.counters[whole_name + "_us"] = us(whole_time).count() / n;
  for (size_t i = 0; i < N; ++i) {
    state.counters[std::string(part_names[i]) + "_us"] = us(part_times[i]).count() / n;
  }
  state.counters["ratio"] = us(whole_time).count() / us(sum).count();
}

}  // namespace quor::bench
