// SetupLDAPAccount over plain HTTP against the loopback messaging server, on a DMA's open
// account, beside its parts run alone in the same run: GenVolatileSecrets, the account and
// key-ring events built and finalized in an in-memory store, one setup-ldap-account POST
// through HTTPTask.Execute, and StoreEventBucket of the two events into the DMA's store.
// "ratio" is the whole operation's time over the sum of the parts'.

#include "bench/loopback_harness.h"
#include "bench/paired.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/events/account.h"
#include "quorlib/events/bucket.h"
#include "quorlib/util/reader.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

// Members are built in declaration order, so the directory and the server object exist before the
// constructor body uses them. Whole and Parts run against this one instance, so both meet the same
// server, the same DMA and the same growing store.
struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server{loopback::LoopbackOptions{.tls = false}};
  std::shared_ptr<storage::AccountSecretStorage> secrets = storage::volatilestorage::New();
  std::shared_ptr<quorapp::quorAppImpl> dma;
  int next = 0;

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/false);
    // The same 32 'k' bytes go to CreateLocalDMAccount below, and NextName ends its names in the
    // "corp" registered here; the three must change together.
    server.RegisterDirectoryKey(Bytes(32, 'k'), Bytes("org"), "corp");
    auto app = quorapp::quorAppImpl::NewWithClock(secrets, SystemClock());
    if (!app) throw std::runtime_error(app.error().Text());
    dma = *app;
    auto made = dma->CreateLocalDMAccount({"", "localhost"}, "", {}, "box", util::SecretBytes(),
                                          "linux", "6.1", "", util::SecretBytes(Bytes(32, 'k')));
    if (!made) throw std::runtime_error(made.error().Text());
  }
  // Whole and Parts draw from one counter, so no setup repeats an account name: user0@corp, then
  // user1@corp, and so on.
  std::string NextName() { return "user" + std::to_string(next++) + "@corp"; }
};

// Built on the first call and never deleted, so no World destructor runs at program exit. If the
// constructor throws, the static stays unset and the next call tries again.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

using Clock = std::chrono::steady_clock;

Result<Clock::duration> Whole(World& w) {
  const auto t0 = Clock::now();
  QUOR_TRY_ASSIGN(auto made, w.dma->SetupLDAPAccount({w.NextName(), "localhost"}, "", {}));
  return Clock::now() - t0;
}

struct PartTimes {
  Clock::duration secrets{}, events{}, post{}, store{};
};

// Walks through the setup by hand and restarts t0 before each of the four spans. Work between
// spans, such as closing the temporary backend, marshalling the request and parsing the reply, is
// left out of the figures.
Result<PartTimes> Parts(World& w) {
  PartTimes t;
  const std::string name = w.NextName();
  auto t0 = Clock::now();
  QUOR_TRY_ASSIGN(auto secrets, client_backend::GenVolatileSecrets(name, "a generated password"));
  t.secrets = Clock::now() - t0;

  t0 = Clock::now();
  // A new in-memory backend for each call, so the events are built without touching the DMA's
  // store.
  QUOR_TRY_ASSIGN(auto temp,
                  client_backend::ClientBackend::NewInMemoryBackend(storage::volatilestorage::New()));
  QUOR_TRY(temp->StoreLevel2Secret(secrets.second));
  Bytes client_token(events::EventPartAccount::kClientTokenSize, '\0');
  randombytes_buf(client_token.data(), client_token.size());
  bootstrap::ClientBackendBootstrap adapter(*temp);
  QUOR_TRY_ASSIGN(auto made, bootstrap::BootstrapAccountEvents(adapter, secrets.first, name,
                                                               "localhost", client_token));
  // Only elements 1 and 2 of the result go into the bucket that is both posted and stored; element
  // 0 is left out.
  events::EventBucket bucket{made[1], made[2]};
  t.events = Clock::now() - t0;
  QUOR_TRY(temp->Close());

  quorapphttp::HTTPTask task;
  // Takes the token from the DMA's own transporter, so the bare POST runs on the session the DMA
  // already holds.
  task.GetSessionToken = [&w] { return w.dma->transporter().GetSessionToken(); };
  task.HTTPMethod = "POST";
  task.URI = quorapphttp::ComputeAccountActionHTTPAddress("setup-ldap-account", {});
  task.RequestBody = bucket.Marshal();
  t0 = Clock::now();
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply, task.Execute({}, {}));
  Bytes body;
  // The body is read before the clock stops, so the post figure covers receiving the reply as well
  // as sending the request.
  if (reply.Body) QUOR_TRY(util::ReadAll(*reply.Body, body));
  t.post = Clock::now() - t0;
  if (reply.StatusCode != 200) return Failf("setup-ldap-account: %d", reply.StatusCode);

  QUOR_TRY_ASSIGN(auto store, w.dma->backendFor("bench"));
  QUOR_TRY_ASSIGN(events::EventBucket server, events::UnmarshalEventBucket(body, store.get()));
  // Copies the server's hint and creation time onto the local events, matched by position, so the
  // reply must list the events in the order they were sent. SetBackend then moves each event from
  // the closed temporary backend to the DMA's store, ahead of the timed write.
  for (size_t i = 0; i < bucket.size(); ++i) {
    bucket[i].Header.Auxiliary.ServerHint = server[i].Header.Auxiliary.ServerHint;
    bucket[i].Header.Auxiliary.ServerCreationTime = server[i].Header.Auxiliary.ServerCreationTime;
    bucket[i].SetBackend(store.get());
  }
  t0 = Clock::now();
  QUOR_TRY(store->StoreEventBucket(bucket));
  t.store = Clock::now() - t0;
  return t;
}

void BM_SetupLDAPAccountOverParts(benchmark::State& state) {
  World& w = TheWorld();
  bench::RunWholeOverParts(
      state, [&] { return Whole(w); },
      [&]() -> Result<std::array<Clock::duration, 4>> {
        QUOR_TRY_ASSIGN(PartTimes t, Parts(w));
        // The order here must match the labels below, since the times and names are paired only by
        // position.
        return std::array<Clock::duration, 4>{t.secrets, t.events, t.post, t.store};
      },
      "setup", std::array<const char*, 4>{"secrets", "events", "post", "store"});
}

// Every iteration leaves new accounts behind, so the count is fixed at 20 to bound that growth.
// Real time is used because waiting for the server costs this thread no CPU time.
BENCHMARK(BM_SetupLDAPAccountOverParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace quor
