// Throughput of the canonical array encoding on events of typical size: 12 parts (kind
// name, hashes, times, keys, signature and a body), a few hundred bytes to a few KB.
// memcpy of the same bytes runs beside them as the floor our layer is measured against.

#include "quorlib/util/canonical.h"
#include "quorlib/util/reader.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using quor::Bytes;
using quor::BytesView;
using namespace quor::util;

// The parts of an event whose body has `body` bytes.
std::vector<Bytes> EventParts(size_t body) {
  return {
      "EventPartMessage",      // kind
      Bytes(32, '\x11'),       // previous hash
      Bytes(32, '\x22'),       // parent hash
      Bytes(8, '\x01'),        // client creation time
      Bytes(32, '\x33'),       // author hash
      Bytes(8, '\x02'),        // server hint
      Bytes(8, '\x03'),        // server time
      Bytes(32, '\x44'),       // channel
      Bytes(2, '\x00'),        // category
      Bytes(body, 'm'),        // body
      Bytes(64, '\x55'),       // signature
      Bytes(32, '\x66'),       // hash
  };
}

void BM_Join(benchmark::State& state) {
  const std::vector<Bytes> parts = EventParts(static_cast<size_t>(state.range(0)));
  const std::vector<BytesView> views(parts.begin(), parts.end());
  size_t size = 0;
  for (auto _ : state) {
    Bytes out = JoinStringToBeSigned(std::span<const BytesView>(views));
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["event_bytes"] = static_cast<double>(size);
}

void BM_Split(benchmark::State& state) {
  const Bytes encoded = JoinStringToBeSigned(EventParts(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto parts = SplitStringToBeSigned(encoded);
    if (!parts) state.SkipWithError("split failed");
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

void BM_ReadOneArray(benchmark::State& state) {
  const Bytes encoded = JoinStringToBeSigned(EventParts(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    BytesReader r(encoded);
    auto parts = ReadOneArray(r);
    if (!parts) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

// A stream of 100 events back to back, read record by record: the container reader's case.
void BM_ReadOneArrayStream(benchmark::State& state) {
  const Bytes one = JoinStringToBeSigned(EventParts(static_cast<size_t>(state.range(0))));
  Bytes stream;
  for (int i = 0; i < 100; ++i) stream += one;
  for (auto _ : state) {
    BytesReader r(stream);
    for (int i = 0; i < 100; ++i) {
      auto parts = ReadOneArray(r);
      benchmark::DoNotOptimize(parts);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// The floor: copying the encoded bytes into a fresh string.
void BM_CopyBaseline(benchmark::State& state) {
  const Bytes encoded = JoinStringToBeSigned(EventParts(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    Bytes copy(encoded.size(), '\0');
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}

// Body sizes: a short message, a paragraph, a long message.
#define EVENT_SIZES Arg(64)->Arg(1024)->Arg(4096)
BENCHMARK(BM_CopyBaseline)->EVENT_SIZES;
BENCHMARK(BM_Join)->EVENT_SIZES;
BENCHMARK(BM_Split)->EVENT_SIZES;
BENCHMARK(BM_ReadOneArray)->EVENT_SIZES;
BENCHMARK(BM_ReadOneArrayStream)->EVENT_SIZES;

}  // namespace
