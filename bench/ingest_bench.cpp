// Verified ingestion of one container of 5,000 regular messages of 3 authors into a store
// that holds their channel: with chain knowledge 1 every signature is checked, with 2 only
// the last of each author's run. Beside it, in the same run, raw single-core
// crypto_sign_verify_detached over the very signatures of the container, so that the cost of
// the store's road (hash and rule checks, decryption, SQL, commit) shows as a ratio:
// "ingest_vs_raw_verify" is messages stored per second over signatures verified per second.
//
// Every iteration stores into a fresh store (built, with its container, outside the timing).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <memory>

#include "quorlib/signkeypair/sign.h"
#include "testing/store/ingest_world.h"

namespace quor::client_backend::testing {
namespace {

constexpr int kMessages = 5000;

class NullSink : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// The test world outside a test.
class benchWorld : public IngestFixture {
 public:
  void TestBody() override {}
  void Up() { SetUp(); }
  void Down() { TearDown(); }
  ClientBackend& store() { return *backend_; }

  // The container: the channel's messages, authors in turn (alice through the store).
  container::Container MakeContainer(events::ChainKnowledge ck) {
    ch_ = MakeChannel("bench");
    StoreOk(ch_.events);
    container::Container c;
    Bytes prev;
    events::Backend* authors[] = {bob_->signer.get(), carol_->signer.get(), backend_.get()};
    for (int i = 0; i < kMessages; ++i) {
      auto m = Message(*authors[i % 3], ch_, TextBody(ch_, "message number " + std::to_string(i)),
                       prev, ck);
      prev = m.Footer.Hash;
      c.EventBucket.push_back(std::move(m));
    }
    return OverTheWire(c);
  }

  // The signature checks of the container as libsodium sees them: public key, signed bytes,
  // 64-byte signature.
  struct rawCheck {
    Bytes pk, message, sig;
  };
  std::vector<rawCheck> RawChecks(const container::Container& c) {
    std::vector<rawCheck> out;
    for (const auto& e : c.EventBucket) {
      auto ring = MustOk(backend_->FindAccountKeyRingRowByHash(e.Header.AuthorHash), "ring");
      std::string context(types::EventSignatureContext);
      Bytes message = context + "*" + util::JoinStringToBeSigned(e.PartsAsByteArrays());
      Bytes sig = e.Footer.Signature.substr(e.Footer.Signature.size() - crypto_sign_BYTES);
      out.push_back({ring->Sig_public_key, std::move(message), std::move(sig)});
    }
    return out;
  }

 private:
  ChannelEvents ch_;
};

double RawVerifySeconds(const std::vector<benchWorld::rawCheck>& checks) {
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : checks) {
    int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(c.sig.data()),
                                         reinterpret_cast<const unsigned char*>(c.message.data()),
                                         c.message.size(),
                                         reinterpret_cast<const unsigned char*>(c.pk.data()));
    if (rc != 0) std::abort();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StoreContainer(benchmark::State& state) {
  quorlog::SetSink(std::make_shared<NullSink>());
  auto ck = static_cast<events::ChainKnowledge>(state.range(0));
  double ingest = 0, raw = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dbutil::testing::TempDir dir;
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    auto world = std::make_unique<benchWorld>();
    world->Up();
    container::Container c = world->MakeContainer(ck);
    raw += RawVerifySeconds(world->RawChecks(c));
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    auto stored = world->store().StoreContainer(c);
    ingest += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    if (!stored) state.SkipWithError(stored.error().c_str());
    world->Down();
    world.reset();
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations()) * kMessages;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["ingest_msgs_per_s"] = n / ingest;
  state.counters["raw_verify_per_s"] = n / raw;
  state.counters["ingest_vs_raw_verify"] = (n / ingest) / (n / raw);
}
BENCHMARK(BM_StoreContainer)
    ->ArgName("chain_knowledge")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quor::client_backend::testing
