// validateLDAPCredentials of a four-part credential record (the cache look-up, the opening,
// the split, the bind request queued and taken) beside the same secret-box opening and
// canonical-array split called directly, in the same run, as a ratio.

#include "quorapp/app/directory/ldap.h"
#include "quorlib/chan/clock.h"
#include "quorlib/util/canonical.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace quor {
namespace {

struct World {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  quorapp::SharedKeyCache cache{clock, std::chrono::seconds(60), std::chrono::seconds(30)};
  client_backend::NotificationQueue queue{SIZE_MAX};
  std::shared_ptr<const keypair::SharedKeyArray> key;
  Bytes blob;

  World() {
    key = std::make_shared<const keypair::SharedKeyArray>(
        *keypair::SharedKeyArray::FromBytes(util::SecretBytes(Bytes(32, 's'))));
    cache.Set("token", key);
    const Bytes record = util::JoinStringToBeSigned(
        {BytesView("localhost"), BytesView("user@corp"), BytesView("directory password"),
         BytesView(Bytes(32, 'L'))});
    blob = *key->Encrypt(record);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

bool Validate(World& w) {
  if (!quorapp::validateLDAPCredentials(w.queue, w.cache, "token:1", w.blob)) return false;
  return w.queue.TryReceive().has_value();
}

bool Direct(World& w) {
  auto opened = w.key->Decrypt(w.blob);
  if (!opened) return false;
  auto parts = util::SplitStringToBeSigned(*opened);
  benchmark::DoNotOptimize(parts);
  return parts && parts->size() == 4;
}

void BM_OpenAndSplit(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!Direct(w)) {
      state.SkipWithError("open and split failed");
      break;
    }
  }
}

void BM_ValidateLDAPCredentials(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    if (!Validate(w)) {
      state.SkipWithError("validateLDAPCredentials failed");
      break;
    }
  }
}

// One of each per iteration, timed apart: "ratio" is validateLDAPCredentials' time over the
// direct opening and split, both under the same load.
void BM_ValidateOverDirect(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  World& w = TheWorld();
  clock::duration direct{}, validate{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    const bool a = Direct(w);
    const auto t1 = clock::now();
    const bool b = Validate(w);
    const auto t2 = clock::now();
    if (!a || !b) {
      state.SkipWithError("a step failed");
      break;
    }
    direct += t1 - t0;
    validate += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || direct.count() == 0) return;
  using us = std::chrono::duration<double, std::micro>;
  state.counters["direct_us"] = us(direct).count() / n;
  state.counters["validate_us"] = us(validate).count() / n;
  state.counters["ratio"] = us(validate).count() / us(direct).count();
}

BENCHMARK(BM_OpenAndSplit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ValidateLDAPCredentials)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ValidateOverDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quor
