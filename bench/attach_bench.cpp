// The attachment readers beside the raw libsodium and OpenSSL calls they build on, over
// 64 MiB of plaintext in memory, in the same run: the cost of our layer is the ratio of the
// throughputs of each Ours/Raw pair. The last argument of each benchmark turns the
// per-section log line on (written to a file) or off.
//
//   Seal:      raw crypto_secretbox_detached over the sections with their nonces, against
//              the encrypting reader without running MAC.
//   Open:      raw crypto_secretbox_open_detached, against the decrypting reader.
//   SealMAC:   raw sealing plus a one-shot HMAC-SHA256 of the body, against the encrypting
//              reader with its running MAC.
//   Chunks:    524352-byte chunks read from section-aligned offsets, and from offsets 1000
//              bytes into a section (each chunk seals one section more).

#include "quorlib/quorattach/decrypting_reader.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/secretbox/sodium_init.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace quor;
using quorattach::kMACSize;
using quorattach::kPlaintextSectionSize;
using quorattach::kSealedSectionSize;

constexpr int64_t kPlainSize = int64_t{64} << 20;
constexpr size_t kChunk = 4 * kSealedSectionSize;  // 524352

struct Fixture {
  Fixture() : key(quorattach::RandomKey()) {
    plain.resize(kPlainSize);
    randombytes_buf(plain.data(), plain.size());
    for (int64_t i = 0; i * kPlaintextSectionSize < kPlainSize; ++i) {
      nonces.push_back(quorattach::NonceForSection(i));
    }
    body.resize(*quorattach::ComputeCiphertextSize(kPlainSize));
    SealAll(body.data());
  }
  // Raw sealing of every section into `out`, the layout of the body.
  void SealAll(char* out) const {
    for (size_t i = 0; i < nonces.size(); ++i) {
      const int64_t n = std::min(kPlaintextSectionSize, kPlainSize - static_cast<int64_t>(i) * kPlaintextSectionSize);
      auto* mac = reinterpret_cast<unsigned char*>(out + i * kSealedSectionSize);
      crypto_secretbox_detached(mac + kMACSize, mac, UData(plain) + i * kPlaintextSectionSize, n,
                                nonces[i].data(), key.data());
    }
  }
  util::SecretBytes key;
  Bytes plain;
  Bytes body;
  std::vector<quorattach::SectionNonce> nonces;
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The process log into a file while alive (argument 1), or the section line off (0).
class LogMode {
 public:
  explicit LogMode(int64_t on) {
    quorattach::SetSectionLogging(on != 0);
    if (on) quorlog::SetSink(std::make_shared<FileSink>("/tmp/attach_bench.log"));
  }
  ~LogMode() {
    quorlog::SetSink(nullptr);
    quorattach::SetSectionLogging(true);
  }

 private:
  class FileSink final : public quorlog::Sink {
   public:
    explicit FileSink(const char* path) : f_(std::fopen(path, "w")) {}
    ~FileSink() override { Close(); }
    void Write(std::string_view line) override {
      if (f_) std::fwrite(line.data(), 1, line.size(), f_);
    }
    void Close() override {
      if (f_) std::fclose(f_);
      f_ = nullptr;
    }

   private:
    std::FILE* f_;
  };
};

void Done(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * kPlainSize); }

// ---- Seal ----

void BM_Seal_Raw(benchmark::State& state) {
  auto& f = F();
  LogMode log(state.range(0));
  std::vector<char> out(kChunk);
  for (auto _ : state) {
    for (size_t i = 0; i < f.nonces.size(); ++i) {
      auto* mac = reinterpret_cast<unsigned char*>(out.data() + (i % 4) * kSealedSectionSize);
      crypto_secretbox_detached(mac + kMACSize, mac, UData(f.plain) + i * kPlaintextSectionSize,
                                kPlaintextSectionSize, f.nonces[i].data(), f.key.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  Done(state);
}

void ReadToEnd(util::Reader& r, std::vector<char>& buf) {
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n) break;
    benchmark::DoNotOptimize(buf.data());
  }
}

void EncryptAll(benchmark::State& state, quorattach::RunningMAC mac) {
  auto& f = F();
  LogMode log(state.range(0));
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    auto r = quorattach::NewEncryptingReader(std::make_unique<quorattach::MemorySource>(f.plain), f.key, mac);
    ReadToEnd(**r, buf);
    if (mac == quorattach::RunningMAC::kWith) benchmark::DoNotOptimize((*r)->CiphertextMAC());
  }
  Done(state);
}

void BM_Seal_Ours(benchmark::State& state) { EncryptAll(state, quorattach::RunningMAC::kWithout); }

// ---- Seal with MAC ----

void BM_SealMAC_Raw(benchmark::State& state) {
  auto& f = F();
  LogMode log(state.range(0));
  Bytes body(f.body.size(), '\0');
  unsigned char mac_key[32];
  randombytes_buf(mac_key, sizeof mac_key);
  for (auto _ : state) {
    f.SealAll(body.data());
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), mac_key, sizeof mac_key, UData(body), body.size(), tag, &n);
    benchmark::DoNotOptimize(tag);
  }
  Done(state);
}

void BM_SealMAC_Ours(benchmark::State& state) { EncryptAll(state, quorattach::RunningMAC::kWith); }

// ---- Open ----

void BM_Open_Raw(benchmark::State& state) {
  auto& f = F();
  LogMode log(state.range(0));
  std::vector<char> out(4 * kPlaintextSectionSize);
  for (auto _ : state) {
    for (size_t i = 0; i < f.nonces.size(); ++i) {
      const auto* mac = reinterpret_cast<const unsigned char*>(f.body.data() + i * kSealedSectionSize);
      const int rc = crypto_secretbox_open_detached(reinterpret_cast<unsigned char*>(out.data() + (i % 4) * kPlaintextSectionSize),
                                     mac + kMACSize, mac, kPlaintextSectionSize, f.nonces[i].data(), f.key.data());
      benchmark::DoNotOptimize(rc);
    }
    benchmark::DoNotOptimize(out.data());
  }
  Done(state);
}

void BM_Open_Ours(benchmark::State& state) {
  auto& f = F();
  LogMode log(state.range(0));
  std::vector<char> buf(4 * kPlaintextSectionSize);
  for (auto _ : state) {
    auto r = quorattach::NewDecryptingReader(0, 0, std::make_unique<quorattach::MemorySource>(f.body), f.key,
                                             quorattach::RunningMAC::kWithout);
    ReadToEnd(**r, buf);
  }
  Done(state);
}

// ---- Chunks from aligned and unaligned offsets ----

void Chunks(benchmark::State& state, int64_t shift) {
  auto& f = F();
  LogMode log(state.range(0));
  std::vector<char> buf(kChunk);
  auto r = quorattach::NewEncryptingReader(std::make_unique<quorattach::MemorySource>(f.plain), f.key,
                                           quorattach::RunningMAC::kWithout);
  const auto body_size = static_cast<int64_t>(f.body.size());
  for (auto _ : state) {
    for (int64_t at = shift; at < body_size; at += kChunk) {
      (void)(*r)->Seek(at, quorattach::kSeekStart);
      size_t got = 0;
      while (got < kChunk) {
        Result<size_t> n = (*r)->Read(buf.data() + got, kChunk - got);
        if (!n) break;
        got += *n;
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  Done(state);
}

void BM_Chunks_Aligned(benchmark::State& state) { Chunks(state, 0); }
void BM_Chunks_Unaligned(benchmark::State& state) { Chunks(state, 1000); }

#define ATTACH_BENCH(fn) BENCHMARK(fn)->ArgName("log")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
ATTACH_BENCH(BM_Seal_Raw);
ATTACH_BENCH(BM_Seal_Ours);
ATTACH_BENCH(BM_Open_Raw);
ATTACH_BENCH(BM_Open_Ours);
ATTACH_BENCH(BM_SealMAC_Raw);
ATTACH_BENCH(BM_SealMAC_Ours);
ATTACH_BENCH(BM_Chunks_Aligned);
ATTACH_BENCH(BM_Chunks_Unaligned);

}  // namespace
