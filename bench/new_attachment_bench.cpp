// NewAttachment of a 64 MiB file through the application object's facade against the
// loopback messaging server (checked file, one pass of the encrypting reader with its
// running MAC into SHA-256, the new-attachment request, the write of both rows and the
// hand-over to the upload queue), beside one pass of the encrypting reader over the same
// file into SHA-256 alone, in the same run, as a ratio. The upload workers are held at their
// first request so that no upload runs beside the measurement.

#include "bench/app_harness.h"
#include "quorapp/app/app_impl.h"
#include "quorlib/hasher/hmac.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/file.h"
#include "quorlib/quorattach/format.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace {

constexpr size_t kFileBytes = 64u << 20;

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server;
  std::shared_ptr<quorapp::quorAppImpl> app;
  Bytes org;
  std::string path;

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/true);
    app = benchharness::OpenAlice(server).app;
    server.AddFault("HEAD", "files/*/*", loopback::Fault::Stall().Times(1000000));
    auto made = app->NewOrg("bench", {});
    if (!made) throw std::runtime_error(made.error().Text());
    org = *made;
    path = dir.path() + "/plain.bin";
    std::string content(kFileBytes, '\0');
    randombytes_buf(content.data(), content.size());
    std::ofstream(path, std::ios::binary) << content;
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

bool Facade(World& w) { return w.app->NewAttachment(w.org, w.path).has_value(); }

// The encrypting reader over the file into SHA-256, nothing else.
bool ReaderOnly(World& w) {
  auto file = quorattach::ReadOnlyFile::Open(w.path);
  if (!file) return false;
  auto reader = quorattach::NewEncryptingReader(std::move(*file), quorattach::RandomKey(),
                                                quorattach::RunningMAC::kWithout);
  if (!reader) return false;
  hasher::Sha256Stream sha;
  std::vector<char> buf(quorattach::kSealedSectionSize);
  for (;;) {
    auto n = (*reader)->Read(buf.data(), buf.size());
    if (!n) return n.error() == util::EndOfStream && sha.Sum().size() == hasher::kSha256Size;
    sha.Update(BytesView(buf.data(), *n));
  }
}

// One of each per iteration, timed apart: "ratio" is the facade's time over the reader's.
void BM_NewAttachmentOverReader(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  World& w = TheWorld();
  clock::duration reader{}, facade{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const bool a = ReaderOnly(w);
    const auto t1 = clock::now();
    const bool b = Facade(w);
    const auto t2 = clock::now();
    if (!a || !b) {
      state.SkipWithError("a pass failed");
      break;
    }
    reader += t1 - t0;
    facade += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || reader.count() == 0) return;
  using ms = std::chrono::duration<double, std::milli>;
  state.counters["reader_ms"] = ms(reader).count() / n;
  state.counters["facade_ms"] = ms(facade).count() / n;
  state.counters["ratio"] = ms(facade).count() / ms(reader).count();
}

BENCHMARK(BM_NewAttachmentOverReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
}  // namespace quor
