// The update store and signature check beside what they cannot avoid, in the same run:
//   storeUpdate of a generated 50 MB update (unpack, check, move) / `tar xzf` of the same
//   archive into an empty directory;
//   verifyFileBytes of the 50 MB archive / crypto_sign_verify_detached over the same bytes
//   laid out behind the signing context.
// The cost of our layer is the ratio of each pair.

#include "quorapp/updates/download.h"
#include "quorapp/updates/store.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/idtext.h"
#include "testing/kesupdate/update_tree.h"
#include "testing/updates/tar_writer.h"

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A sink that drops every line: the benchmark measures the work, not the log.
class NullSink : public quor::quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// 50 MB over 40 files, half of each random and half text, so that gzip has work of both
// kinds; the layout of a real update around them.
const std::string& Archive() {
  static const std::string archive = [] {
    quor::testing::TarWriter w;
    w.Update("9.9.9", "1");
    w.Dir("resources/app/lib/");
    std::mt19937_64 rng(46);
    for (int i = 0; i < 40; ++i) {
      std::string data(1250 * 1000, '\0');
      for (size_t j = 0; j < data.size() / 2; j += 8) {
        const uint64_t v = rng();
        std::memcpy(data.data() + j, &v, 8);
      }
      for (size_t j = data.size() / 2; j < data.size(); ++j) data[j] = "update text\n"[j % 12];
      w.File("resources/app/lib/part" + std::to_string(i) + ".bin", std::move(data));
    }
    return w.Gzip();
  }();
  return archive;
}

void BM_StoreUpdate(benchmark::State& state) {
  quor::quorlog::SetSink(std::make_shared<NullSink>());
  quor::testing::UpdateTree tree;
  const std::string& archive = Archive();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string updates = tree.Join("updates" + std::to_string(n++));
    fs::create_directory(updates);
    state.ResumeTiming();
    auto stored = quor::updates::storeUpdate(tree.path(), updates, archive);
    if (!stored) state.SkipWithError(stored.error().c_str());
    state.PauseTiming();
    fs::remove_all(updates);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive.size()));
  quor::quorlog::SetSink(nullptr);
}
BENCHMARK(BM_StoreUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarXzf(benchmark::State& state) {
  quor::testing::UpdateTree tree;
  const std::string file = tree.Join("update.tgz");
  std::ofstream(file, std::ios::binary) << Archive();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = tree.Join("out" + std::to_string(n++));
    fs::create_directory(dir);
    state.ResumeTiming();
    const char* argv[] = {"tar", "xzf", file.c_str(), "-C", dir.c_str(), nullptr};
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "tar", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      waitpid(pid, &status, 0);
    }
    if (status != 0) state.SkipWithError("tar failed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Archive().size()));
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Signed {
  Signed() {
    auto key = quor::signkeypair::NewFromSeed(std::string(32, 's'));
    public_key = std::string(key->Pk());
    auto sig = quor::signkeypair::SignDetached(key->SecretKey(), Archive(),
                                               quor::types::UpdateSignatureContext);
    signature_text = quor::util::Base64Std(*sig);
    raw_signature = sig->substr(sig->size() - crypto_sign_BYTES);
    archive.Append(Archive().data(), Archive().size());
  }
  std::string public_key, signature_text, raw_signature;
  quor::updates::ArchiveBytes archive;
};

void BM_VerifyFileBytes(benchmark::State& state) {
  static Signed s;
  for (auto _ : state) {
    auto r = quor::updates::verifyFileBytes(s.public_key, s.archive, s.signature_text);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Archive().size()));
}
BENCHMARK(BM_VerifyFileBytes)->Unit(benchmark::kMillisecond);

void BM_CryptoSignVerifyDetached(benchmark::State& state) {
  static Signed s;
  // The same bytes as verifyFileBytes checks: the context and "*" in front of the archive.
  std::span<char> laid_out = s.archive.LaidOut();
  const std::string_view context = quor::types::UpdateSignatureContext;
  std::memcpy(laid_out.data(), context.data(), context.size());
  laid_out[context.size()] = '*';
  for (auto _ : state) {
    const int rc = crypto_sign_verify_detached(
        reinterpret_cast<const unsigned char*>(s.raw_signature.data()),
        reinterpret_cast<const unsigned char*>(laid_out.data()), laid_out.size(),
        reinterpret_cast<const unsigned char*>(s.public_key.data()));
    if (rc != 0) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Archive().size()));
}
BENCHMARK(BM_CryptoSignVerifyDetached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
