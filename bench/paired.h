#pragma once

// A paired benchmark: each iteration runs the direct way and the facade's way once each,
// timed apart, so both share the same load. Counters: "direct_us" and "facade_us" per
// iteration and "ratio", the facade's time over the direct way's.

#include <benchmark/benchmark.h>

#include <chrono>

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

}  // namespace quor::bench
