// CreateLocalDevice over plain HTTP against the loopback messaging server, through to the
// first row batch on its returned queue, beside its parts run alone in the same run: the
// create-device-bootstrap and create-device POSTs through HTTPTask.Execute, and the one
// write of the same events, the local-account mark, the new device and its signing secret.
// "ratio" is the whole operation's time over the sum of the parts'. The whole operation
// also derives the password's key twice (the proof and the level-2 secret), which the parts
// leave out.

#include "bench/loopback_harness.h"
#include "bench/paired.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/chan/signal.h"
#include "quorlib/events/account.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/serialize.h"
#include "quorlib/events/server.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

constexpr const char* kUser = "bench-user";
constexpr const char* kPassword = "pw";

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server{loopback::LoopbackOptions{.tls = false}};
  std::shared_ptr<storage::AccountSecretStorage> secrets = storage::volatilestorage::New();
  Signal halt;
  // A transporter whose session the parts' POSTs use.
  std::unique_ptr<transport::Transporter> transporter;

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/false);
    auto app = quorapp::quorAppImpl::NewWithClock(secrets, SystemClock());
    if (!app) throw std::runtime_error(app.error().Text());
    auto made = (*app)->CreateLocalAccount({kUser, "localhost"}, "", {}, "laptop",
                                           util::SecretBytes(kPassword), "linux", "6.1", "", "");
    if (!made) throw std::runtime_error(made.error().Text());
    (void)(*app)->Stop();
    transporter = transport::Transporter::New(halt.Token(), SystemClock());
    auto first = transporter->ForegroundTask({}, "GET", quorapphttp::ComputeActionHTTPAddress("ping"),
                                             std::nullopt);
    if (!first || first->StatusCode != 200) throw std::runtime_error("no session");
  }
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
                  app->CreateLocalDevice({kUser, "localhost"}, "phone",
                                         util::SecretBytes(kPassword), "linux", "6.1", ""));
  auto item = notify->ReceiveUntil(Clock::now() + std::chrono::seconds(30));
  const auto t1 = Clock::now();
  if (!item) return Fail("no row batch");
  (void)app->Stop();
  return t1 - t0;
}

struct PartTimes {
  Clock::duration bootstrap{}, create{}, write{};
};

// POSTs `body` (none when empty) to the plain action `uri`; the reply body and the time.
Result<std::pair<Bytes, Clock::duration>> Post(World& w, std::string uri, Bytes body) {
  quorapphttp::HTTPTask task;
  task.GetSessionToken = [&w] { return w.transporter->GetSessionToken(); };
  task.HTTPMethod = "POST";
  task.URI = std::move(uri);
  if (!body.empty()) task.RequestBody = std::move(body);
  const auto t0 = Clock::now();
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply, task.Execute({}, {}));
  Bytes got;
  if (reply.Body) QUOR_TRY(util::ReadAll(*reply.Body, got));
  const auto t1 = Clock::now();
  if (reply.StatusCode != 200) return Failf("%s: %d", task.URI.c_str(), reply.StatusCode);
  return std::make_pair(std::move(got), t1 - t0);
}

// The parts alone, on a fresh store; their times.
Result<PartTimes> Parts(World& w) {
  PartTimes t;
  QUOR_TRY_ASSIGN(std::string storage_name, dbutil::FindStorageName());
  QUOR_TRY_ASSIGN(auto store, client_backend::ClientBackend::New(storage_name, w.secrets));
  QUOR_TRY_ASSIGN(signkeypair::SignKeyPair key, signkeypair::New());
  std::optional<util::SecretBytes> session = w.transporter->GetSessionToken();
  if (!session) return Fail("no session");
  QUOR_TRY_ASSIGN(auto proof, client_backend::GenAccountSecrets(kUser, kPassword, session->view()));
  quorapphttp::QueryParams params{
      {"username", {kUser}},
      {"authtoken", {util::Str64FromID(authtoken::View(proof.first))}},
      {"authsignature", {util::Str64FromID(proof.second)}},
  };

  QUOR_TRY_ASSIGN(auto bootstrap,
                  Post(w, quorapphttp::ComputeActionHTTPAddressWithParams("create-device-bootstrap", params), {}));
  t.bootstrap = bootstrap.second;
  QUOR_TRY_ASSIGN(events::EventBucket bucket, events::UnmarshalEventBucket(bootstrap.first, store.get()));

  QUOR_TRY_ASSIGN(auto tx, store->StartWriteTransaction());
  QUOR_TRY(store->FinishAccountBootstrap(
      *tx, kUser, kPassword, bucket.front().As<events::EventPartAccount>()->Auxiliary.EncryptedLevel2SecretKey));
  auto t0 = Clock::now();
  QUOR_TRY(store->StoreEvent(*tx, events::ConstructServerEvent("localhost")));
  for (const events::Event& e : bucket) {
    if (e.EventType() != events::kinds::EventPartDevice) QUOR_TRY(store->StoreEvent(*tx, e));
  }
  QUOR_TRY(store->StoreLocalAccount(*tx, bucket.front().Footer.Hash));
  t.write = Clock::now() - t0;

  QUOR_TRY_ASSIGN(events::Event device, construct::DeviceEvent(*store, bucket.front().Footer.Hash,
                                                               "phone", "linux", "6.1", key.Pk()));
  container::Container c;
  c.EventBucket.push_back(device);
  QUOR_TRY_ASSIGN(auto created,
                  Post(w, quorapphttp::ComputeActionHTTPAddressWithParams("create-device", params),
                       c.MarshalToBytes()));
  t.create = created.second;
  QUOR_TRY_ASSIGN(events::Event copy, events::DeserializeEvent(created.first, store.get()));
  device.Header.Auxiliary.ServerHint = copy.Header.Auxiliary.ServerHint;

  t0 = Clock::now();
  QUOR_TRY(store->StoreEvent(*tx, device));
  QUOR_TRY_ASSIGN(auto exported, client_backend::ExportSignKeyPair(*store, key));
  QUOR_TRY(store->StoreSecret(*tx, "device-sign-key-pair-sk", exported.EncryptedSecretKey));
  QUOR_TRY(tx->Close());
  t.write += Clock::now() - t0;
  QUOR_TRY(store->Close());
  return t;
}

void BM_CreateLocalDeviceOverParts(benchmark::State& state) {
  World& w = TheWorld();
  bench::RunWholeOverParts(
      state, [&] { return WholeCreation(w); },
      [&]() -> Result<std::array<Clock::duration, 3>> {
        QUOR_TRY_ASSIGN(PartTimes t, Parts(w));
        return std::array<Clock::duration, 3>{t.bootstrap, t.create, t.write};
      },
      "device", std::array<const char*, 3>{"bootstrap_post", "create_post", "write"});
}

BENCHMARK(BM_CreateLocalDeviceOverParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace quor
