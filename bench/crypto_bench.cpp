// Our crypto wrappers beside the raw libsodium calls they wrap, in the same run: the cost of
// our layer is the ratio of each Ours/Raw pair (budget: at most 5% over raw).
//
// Raw calls work on inputs prepared once (the context-framed message of a signature) and
// write into buffers allocated once; our wrappers frame the message and return fresh
// buffers on every call, so the ratio includes all of that as well as the length checks.

#include "quorlib/keypair/keypair.h"
#include "quorlib/secretbox/secretbox.h"
#include "quorlib/secretbox/sodium_init.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/symmetric/symmetric.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

namespace {

using quor::Bytes;
using quor::UData;

// Its length feeds both the framing and the signature offset in BM_Verify_Raw, so the raw
// benchmarks follow a change of this text without further edits.
constexpr std::string_view kContext = "event";
const Bytes kMessage(256, 'm');

// Builds the bytes the raw calls sign and verify: 5 of context, one "*" and 256 of message, 262 in
// all. This has to match the framing inside Sign, or BM_Verify_Raw would time a rejected
// signature.
Bytes ContextFramed(const Bytes& message) { return Bytes(kContext) + "*" + message; }

// One key pair with one signature and the framed message, shared by the four signing benchmarks so
// that none of them times this preparation. The pair is set in the initializer list because the
// constructor body already signs with it.
struct SignFixture {
  SignFixture() : pair(quor::signkeypair::New().value()) {
    signature = pair.Sign(kMessage, kContext).value();
    framed = ContextFramed(kMessage);
  }
  quor::signkeypair::SignKeyPair pair;
  Bytes signature;  // our layout: context, "*", 0x01, "*", 64 bytes
  Bytes framed;     // what is signed
};

SignFixture& Signing() {
  // Built on the first call, from a benchmark body ahead of its timed loop, hence after the static
  // initializer at the end of this namespace has set up libsodium. A namespace-scope object here
  // would be constructed before that.
  static SignFixture f;
  return f;
}

void BM_Sign_Raw(benchmark::State& state) {
  auto& f = Signing();
  unsigned char sig[crypto_sign_BYTES];
  for (auto _ : state) {
    // The length output may be null because a detached signature has the fixed size
    // crypto_sign_BYTES.
    crypto_sign_detached(sig, nullptr, UData(f.framed), f.framed.size(), UData(f.pair.SecretKey()));
    benchmark::DoNotOptimize(sig);
  }
}
void BM_Sign_Ours(benchmark::State& state) {
  auto& f = Signing();
  for (auto _ : state) benchmark::DoNotOptimize(f.pair.Sign(kMessage, kContext));
}

void BM_Verify_Raw(benchmark::State& state) {
  auto& f = Signing();
  // Skips the prefix of our layout to reach the bare signature: 5 for the context plus 3 for "*",
  // 0x01 and "*" gives offset 8 of 72 bytes.
  const unsigned char* sig = UData(f.signature) + kContext.size() + 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig, UData(f.framed), f.framed.size(), UData(f.pair.Pk())));
  }
}
void BM_Verify_Ours(benchmark::State& state) {
  auto& f = Signing();
  // Takes the unframed message and the whole signature with its prefix, so taking the layout apart
  // is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(f.pair.Verify(kMessage, f.signature, kContext));
}

// The sender's public key is the payload here, sealed to the recipient; the result is the input of
// both opening benchmarks.
struct SealFixture {
  SealFixture() : sender(quor::keypair::New().value()), recipient(quor::keypair::New().value()) {
    sealed = sender.SealPublicKey(recipient.Pk()).value();
  }
  quor::keypair::KeyPair sender, recipient;
  Bytes sealed;
};

SealFixture& Sealing() {
  static SealFixture f;
  return f;
}

void BM_Seal_Raw(benchmark::State& state) {
  auto& f = Sealing();
  // A sealed box is 48 bytes longer than its message, for the ephemeral public key and the
  // authentication tag: 32 + 48 = 80 bytes.
  Bytes out(32 + crypto_box_SEALBYTES, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_box_seal(UData(out), UData(f.sender.Pk()), 32, UData(f.recipient.Pk())));
  }
}
void BM_Seal_Ours(benchmark::State& state) {
  auto& f = Sealing();
  for (auto _ : state) benchmark::DoNotOptimize(f.sender.SealPublicKey(f.recipient.Pk()));
}

void BM_Open_Raw(benchmark::State& state) {
  auto& f = Sealing();
  Bytes out(32, '\0');
  for (auto _ : state) {
    // Opening needs the recipient's public key as well as the secret one, since the nonce is
    // derived from the ephemeral and the recipient's public keys.
    benchmark::DoNotOptimize(crypto_box_seal_open(UData(out), UData(f.sealed), f.sealed.size(),
                                                  UData(f.recipient.Pk()),
                                                  UData(f.recipient.SecretKey())));
  }
}
void BM_Open_Ours(benchmark::State& state) {
  auto& f = Sealing();
  for (auto _ : state) benchmark::DoNotOptimize(f.recipient.OpenSealedMessage(f.sealed));
}

const Bytes& BoxKey() {
  // 32 bytes is the key size secretbox requires. Returning a reference to one static object keeps
  // a key copy out of the timed loops.
  static const Bytes key(32, 'k');
  return key;
}

void BM_SecretBoxSeal_Raw(benchmark::State& state) {
  const Bytes message(static_cast<size_t>(state.range(0)), 'm');
  // Laid out as nonce, tag, ciphertext: a 64-byte message gives 24 + 16 + 64 = 104 bytes.
  Bytes box(message.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES, '\0');
  for (auto _ : state) {
    // The nonce must be in place before the seal call, which reads it from the front of the same
    // buffer. Drawing it inside the loop makes random generation part of the time.
    randombytes_buf(UData(box), crypto_secretbox_NONCEBYTES);
    benchmark::DoNotOptimize(crypto_secretbox_easy(UData(box) + crypto_secretbox_NONCEBYTES,
                                                   UData(message), message.size(), UData(box),
                                                   UData(BoxKey())));
  }
  // Counts message bytes only, without the 40 of nonce and tag, so the throughputs of the variants
  // compare directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The raw calls writing into a fresh buffer every time, as any call that hands the box on
// must: the share of the allocation in the Ours/Raw ratio.
void BM_SecretBoxSeal_RawFresh(benchmark::State& state) {
  const Bytes message(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) {
    // Inside the loop on purpose: allocation and zero fill are the difference from
    // BM_SecretBoxSeal_Raw.
    Bytes box(message.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES, '\0');
    randombytes_buf(UData(box), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(UData(box) + crypto_secretbox_NONCEBYTES, UData(message), message.size(),
                          UData(box), UData(BoxKey()));
    benchmark::DoNotOptimize(box);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_SecretBoxSeal_Ours(benchmark::State& state) {
  const Bytes message(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(quor::secretbox::EasySeal(message, BoxKey()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_SymmetricKeyEncrypt_Ours(benchmark::State& state) {
  const Bytes message(static_cast<size_t>(state.range(0)), 'm');
  // Built once outside the loop, so only Encrypt is timed, under the same key bytes as the
  // EasySeal benchmark.
  const auto key = quor::symmetric::NewFromBytes(BoxKey());
  for (auto _ : state) benchmark::DoNotOptimize(key.Encrypt(message));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SecretBoxOpen_Raw(benchmark::State& state) {
  // Sealed by our wrapper but opened by the raw call below, which therefore depends on EasySeal
  // putting the nonce first.
  const Bytes box =
      quor::secretbox::EasySeal(Bytes(static_cast<size_t>(state.range(0)), 'm'), BoxKey()).value();
  Bytes out(static_cast<size_t>(state.range(0)), '\0');
  for (auto _ : state) {
    // The length passed covers tag and ciphertext: for 1024 message bytes the box has 1064, less
    // 24 of nonce leaves 1040, and 1024 are written to the output.
    benchmark::DoNotOptimize(crypto_secretbox_open_easy(
        UData(out), UData(box) + crypto_secretbox_NONCEBYTES,
        box.size() - crypto_secretbox_NONCEBYTES, UData(box), UData(BoxKey())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_SecretBoxOpen_RawFresh(benchmark::State& state) {
  const Bytes box =
      quor::secretbox::EasySeal(Bytes(static_cast<size_t>(state.range(0)), 'm'), BoxKey()).value();
  for (auto _ : state) {
    Bytes out(static_cast<size_t>(state.range(0)), '\0');
    crypto_secretbox_open_easy(UData(out), UData(box) + crypto_secretbox_NONCEBYTES,
                               box.size() - crypto_secretbox_NONCEBYTES, UData(box),
                               UData(BoxKey()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_SecretBoxOpen_Ours(benchmark::State& state) {
  const Bytes box =
      quor::secretbox::EasySeal(Bytes(static_cast<size_t>(state.range(0)), 'm'), BoxKey()).value();
  for (auto _ : state) benchmark::DoNotOptimize(quor::secretbox::EasyOpen(box, BoxKey()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Its constructor runs during static initialization, before main starts any benchmark.
struct Init {
  Init() { quor::secretbox::InitSodium(); }
} init;

}  // namespace

// The machine is often shared: the smallest repetition is the figure least disturbed by
// other load, so it is reported beside mean and median.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Expands to an expression that further settings such as Arg can be chained to. The "min" figure
// is computed across repetitions, so it appears only when the run asks for more than one.
#define QUOR_CRYPTO_BENCH(fn) BENCHMARK(fn)->ComputeStatistics("min", Min)
QUOR_CRYPTO_BENCH(BM_Sign_Raw);
QUOR_CRYPTO_BENCH(BM_Sign_Ours);
QUOR_CRYPTO_BENCH(BM_Verify_Raw);
QUOR_CRYPTO_BENCH(BM_Verify_Ours);
QUOR_CRYPTO_BENCH(BM_Seal_Raw);
QUOR_CRYPTO_BENCH(BM_Seal_Ours);
QUOR_CRYPTO_BENCH(BM_Open_Raw);
QUOR_CRYPTO_BENCH(BM_Open_Ours);
// The raw, fresh-buffer and wrapper variants need the same sizes, as a ratio means something only
// between equal arguments.
QUOR_CRYPTO_BENCH(BM_SecretBoxSeal_Raw)->Arg(64)->Arg(1024)->Arg(65536);
QUOR_CRYPTO_BENCH(BM_SecretBoxSeal_RawFresh)->Arg(64)->Arg(1024)->Arg(65536);
QUOR_CRYPTO_BENCH(BM_SecretBoxSeal_Ours)->Arg(64)->Arg(1024)->Arg(65536);
QUOR_CRYPTO_BENCH(BM_SymmetricKeyEncrypt_Ours)->Arg(64)->Arg(1024)->Arg(65536);
QUOR_CRYPTO_BENCH(BM_SecretBoxOpen_Raw)->Arg(64)->Arg(1024)->Arg(65536);
QUOR_CRYPTO_BENCH(BM_SecretBoxOpen_RawFresh)->Arg(64)->Arg(1024)->Arg(65536);
QUOR_CRYPTO_BENCH(BM_SecretBoxOpen_Ours)->Arg(64)->Arg(1024)->Arg(65536);
