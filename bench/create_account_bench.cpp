// CreateLocalAccount over plain HTTP against the loopback messaging server, through to the
// first row batch on its returned queue, beside its parts run alone in the same run:
// BootstrapNewAccount on a fresh store, the create-account POST through HTTPTask.Execute,
// and the one write of the four events, the local-account mark and the device's signing
// secret. "ratio" is the whole operation's time over the sum of the parts'.

#include "bench/loopback_harness.h"
#include "bench/paired.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/chan/signal.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/container/container.h"
#include "quorlib/signkeypair/signkeypair.h"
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

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server{loopback::LoopbackOptions{.tls = false}};
  std::shared_ptr<storage::AccountSecretStorage> secrets = storage::volatilestorage::New();
  Signal halt;
  // A transporter whose session the parts' POSTs use.
  std::unique_ptr<transport::Transporter> transporter;
  int next = 0;

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/false);
    transporter = transport::Transporter::New(halt.Token(), SystemClock());
    auto first = transporter->ForegroundTask({}, "GET", quorapphttp::ComputeActionHTTPAddress("ping"),
                                             std::nullopt);
    if (!first || first->StatusCode != 200) throw std::runtime_error("no session");
  }
  std::string Name() { return "user" + std::to_string(next++); }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

using Clock = std::chrono::steady_clock;

// The whole operation on a fresh object whose session is open; its time.
Result<Clock::duration> WholeCreation(World& w) {
  QUOR_TRY_ASSIGN(auto app, quorapp::quorAppImpl::NewWithClock(w.secrets, SystemClock()));
  QUOR_TRY(app->ConfirmEmail({"warm-up", "localhost"}));  // the session is open
  const auto t0 = Clock::now();
  QUOR_TRY_ASSIGN(quorapp::NotifyChan notify,
                  app->CreateLocalAccount({w.Name(), "localhost"}, "", {}, "laptop",
                                          util::SecretBytes("pw"), "linux", "6.1", "", ""));
  auto item = notify->ReceiveUntil(Clock::now() + std::chrono::seconds(30));
  const auto t1 = Clock::now();
  if (!item) return Fail("no row batch");
  return t1 - t0;
}

struct PartTimes {
  Clock::duration bootstrap{}, post{}, write{};
};

// The parts alone, on a fresh store; their times.
Result<PartTimes> Parts(World& w) {
  PartTimes t;
  QUOR_TRY_ASSIGN(std::string storage_name, dbutil::FindStorageName());
  QUOR_TRY_ASSIGN(auto store, client_backend::ClientBackend::New(storage_name, w.secrets));
  QUOR_TRY_ASSIGN(signkeypair::SignKeyPair key, signkeypair::New());
  Bytes token(32, '\0');
  randombytes_buf(token.data(), token.size());

  auto t0 = Clock::now();
  std::vector<events::Event> made;
  {
    bootstrap::ClientBackendBootstrap adapter(*store);
    QUOR_TRY_ASSIGN(made, bootstrap::BootstrapNewAccount(adapter, w.Name(), "localhost", token,
                                                         "laptop", "pw", "linux", "6.1", key));
  }
  for (events::Event& e : made) e.SetBackend(store.get());
  auto t1 = Clock::now();
  t.bootstrap = t1 - t0;

  container::Container c;
  for (size_t i = 1; i < made.size(); ++i) c.EventBucket.push_back(made[i]);
  quorapphttp::HTTPTask task;
  task.GetSessionToken = [&w] { return w.transporter->GetSessionToken(); };
  task.HTTPMethod = "POST";
  task.URI = quorapphttp::ComputeActionHTTPAddress("create-account");
  task.RequestBody = c.MarshalToBytes();
  t0 = Clock::now();
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply, task.Execute({}, {}));
  Bytes body;
  if (reply.Body) QUOR_TRY(util::ReadAll(*reply.Body, body));
  t1 = Clock::now();
  t.post = t1 - t0;
  if (reply.StatusCode != 200) return Failf("create-account: %d", reply.StatusCode);
  QUOR_TRY_ASSIGN(events::EventBucket server, events::UnmarshalEventBucket(body, store.get()));
  for (size_t i = 1; i < made.size(); ++i) {
    made[i].Header.Auxiliary = server[i - 1].Header.Auxiliary;
  }

  t0 = Clock::now();
  QUOR_TRY_ASSIGN(auto tx, store->StartWriteTransaction());
  for (size_t i = 0; i < made.size(); ++i) {
    if (i == 1) QUOR_TRY(store->StoreLocalAccount(*tx, made[i].Footer.Hash));
    QUOR_TRY(store->StoreEvent(*tx, made[i]));
  }
  QUOR_TRY_ASSIGN(auto exported, client_backend::ExportSignKeyPair(*store, key));
  QUOR_TRY(store->StoreSecret(*tx, "device-sign-key-pair-sk", exported.EncryptedSecretKey));
  QUOR_TRY(tx->Close());
  t1 = Clock::now();
  t.write = t1 - t0;
  made.clear();
  QUOR_TRY(store->Close());
  return t;
}

void BM_CreateLocalAccountOverParts(benchmark::State& state) {
  World& w = TheWorld();
  bench::RunWholeOverParts(
      state, [&] { return WholeCreation(w); },
      [&]() -> Result<std::array<Clock::duration, 3>> {
        QUOR_TRY_ASSIGN(PartTimes t, Parts(w));
        return std::array<Clock::duration, 3>{t.bootstrap, t.post, t.write};
      },
      "create", std::array<const char*, 3>{"bootstrap", "post", "write"});
}

BENCHMARK(BM_CreateLocalAccountOverParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace quor
