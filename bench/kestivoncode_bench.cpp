// BytesToSymbols (block encoding and symbol packing) beside libfec's encode_rs_char alone
// on the same 21 bytes with the same code.

#include <benchmark/benchmark.h>

extern "C" {
#include <fec.h>
}

#include <cstring>
#include <string>

#include "quorappglue/kestivoncode/kestivoncode.h"

namespace quor {
namespace {

const std::string kData = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14\x15";

void BM_BytesToSymbols(benchmark::State& state) {
  for (auto _ : state) {
    auto symbols = kestivoncode::BytesToSymbols(kData);
    benchmark::DoNotOptimize(symbols);
  }
}
BENCHMARK(BM_BytesToSymbols);

void BM_EncodeRsChar(benchmark::State& state) {
  void* rs = init_rs_char(8, 0x11D, 0, 2, 12, 222);
  unsigned char data[21];
  unsigned char parity[12];
  std::memcpy(data, kData.data(), sizeof data);
  for (auto _ : state) {
    encode_rs_char(rs, data, parity);
    benchmark::DoNotOptimize(parity);
  }
  free_rs_char(rs);
}
BENCHMARK(BM_EncodeRsChar);

}  // namespace
}  // namespace quor
