// Verification of a message-sized signed event beside the raw signature check of the same
// bytes, so that the cost of everything around the signature (canonical encoding, hashing,
// the key-ring lookup, the kind's rules) reads as a ratio.
//
// The message kinds are built elsewhere; a profile event whose signed parts are about as
// long as a message's (kind, header hashes, category, attachment count, content hash)
// stands in for one. A message's content is an auxiliary part and is not signed.

#include "quorlib/events/event.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/serialize.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "testing/testbackend.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

namespace {

using namespace quor;

struct Fixture {
  testing::TestBackend backend;
  events::Event event;
  Bytes signed_message;  // context, "*", canonical array of the signed parts
  Bytes raw_signature;   // the 64 Ed25519 bytes
  Bytes public_key;

  Fixture() : event(std::make_shared<events::EventPartProfile>()) {
    auto part = std::make_shared<events::EventPartProfile>();
    part->Item = "message";
    part->Content = Bytes(96, 'c');  // stands for parent, previous and content hashes
    event = events::Event(part);
    backend.FinalizeOwn(event);
    if (!event.Verify()) std::abort();
    signed_message = Bytes(types::EventSignatureContext) + "*" +
                     util::JoinStringToBeSigned(event.PartsAsByteArrays());
    raw_signature = event.Footer.Signature.substr(event.Footer.Signature.size() - 64);
    public_key = Bytes(backend.Own().sign_key->Pk());
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_RawCryptoSignVerifyDetached(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(UData(f.raw_signature), UData(f.signed_message),
                                         f.signed_message.size(), UData(f.public_key));
    benchmark::DoNotOptimize(rc);
  }
  state.counters["signed_bytes"] = static_cast<double>(f.signed_message.size());
}
BENCHMARK(BM_RawCryptoSignVerifyDetached);

void BM_EventVerify(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto r = f.event.Verify();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EventVerify);

void BM_EventVerifyHash(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto r = f.event.VerifyHash();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EventVerifyHash);

void BM_EventVerifySignature(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto r = f.event.VerifySignature();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EventVerifySignature);

void BM_EventVerifyRules(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto r = f.event.VerifyWithoutHashAndSignature();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EventVerifyRules);

void BM_SignVerifyDetached(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes msg = util::JoinStringToBeSigned(f.event.PartsAsByteArrays());
  for (auto _ : state) {
    auto r = signkeypair::SignVerifyDetached(f.public_key, msg, f.event.Footer.Signature,
                                             types::EventSignatureContext);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SignVerifyDetached);

void BM_DeserializeEvent(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes bytes = f.event.Serialize();
  for (auto _ : state) {
    auto ev = events::DeserializeEvent(bytes, &f.backend);
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DeserializeEvent);

}  // namespace
