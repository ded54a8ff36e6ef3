// ChannelAddMember on a channel that has had 100 session keys (the member event and a share
// of each key: 101 events) through the application object against the loopback messaging
// server, beside the same events built with the construction functions and posted by the
// same device on a bare libcurl handle over one reused connection, in the same run, as a
// ratio. The facade reads its inputs from the store, builds, sends, checks the reply and
// stores the events; the baseline's inputs (key rings, the opened session keys, the chain
// ends) are read before its timer starts, and it stores nothing. Each side removes its
// member again between iterations, untimed.

#include "bench/app_harness.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/test_account.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace {

using benchharness::Must;

namespace cb = client_backend;

constexpr int kKeys = 100;

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server;
  benchharness::OpenApp alice;
  std::unique_ptr<loopback::TestAccount> bare;  // alice's device on a bare libcurl client
  apptesting::LocalAccount bob, carol;          // bob joins through the facade, carol bare
  Bytes org, facade_channel, bare_channel;

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/true);
    alice = benchharness::OpenAlice(server);
    auto secrets = storage::volatilestorage::New();
    bob = Must(apptesting::MakeLocalAccount(server, secrets, "bob"), "bob");
    carol = Must(apptesting::MakeLocalAccount(server, secrets, "carol"), "carol");
    for (const apptesting::LocalAccount* peer : {&bob, &carol}) {
      Must(alice.backend->StoreEventBucket({peer->seeded.Account(), peer->seeded.KeyRing()}),
           "store peer");
    }
    org = Must(alice.app->NewOrg("bench", {{bob.seeded.KeyRing().Footer.Hash, 'm'},
                                           {carol.seeded.KeyRing().Footer.Hash, 'm'}}),
               "NewOrg");
    for (Bytes* channel : {&facade_channel, &bare_channel}) {
      *channel = Must(alice.app->NewChannel(org, {}, "keys", {}, false), "NewChannel");
      for (int k = 1; k < kKeys; ++k) {
        Must(alice.app->RotateChannelSessionKey(org, *channel), "RotateChannelSessionKey");
      }
    }
    loopback::CurlOptions http;
    http.port = server.Port();
    bare = loopback::TestAccount::ForStore(http, "alice", alice.account.seeded,
                                           std::move(*alice.account.device_key), alice.backend);
    Must(bare->LogIn(), "bare LogIn");
  }

  Bytes Account(const apptesting::LocalAccount& a) const { return a.seeded.Account().Footer.Hash; }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

// What the baseline builds from, read from alice's store.
struct BareInputs {
  std::shared_ptr<cb::AccountKeyRingRow> own_ring;
  Bytes recipient_ring, recipient_public_key;
  std::optional<keypair::KeyPair> own_pair;
  std::vector<std::pair<Bytes, std::shared_ptr<symmetric::SymmetricKey>>> keys;  // row order
  Bytes last_org_member, last_channel_member, last_key;
};

BareInputs ReadInputs(World& w) {
  cb::ClientBackend& store = *w.alice.backend;
  BareInputs in;
  in.own_ring = Must(store.MyKeyRingRow(), "MyKeyRingRow");
  auto carol = Must(store.FindAccountRowByHash(w.Account(w.carol)), "carol");
  auto ring = Must(store.LatestKeyRingRow(*carol), "carol's key ring");
  in.recipient_ring = ring->Id;
  in.recipient_public_key = ring->Public_key;
  in.own_pair.emplace(Must(cb::KeyPair(store, *in.own_ring), "KeyPair"));
  auto rows = Must(store.EnumerateRowsAs<cb::ChannelSessionKeyRow>(
                       "where parent=?", {cb::OwnedArg::Blob(w.bare_channel)}),
                   "key rows");
  for (const auto& key : rows) {
    auto share = Must(store.SessionKeyShare(*key), "SessionKeyShare");
    in.keys.emplace_back(key->Id, Must(store.SessionKey(*share), "SessionKey"));
  }
  auto channel = Must(store.FindChannelRowByHash(w.bare_channel), "channel");
  in.last_org_member = Must(quorapp::getLastOrgMemberEvent(store, w.org), "last org member");
  in.last_channel_member = Must(store.LastMemberEventRow(*channel), "last member")->Id;
  in.last_key = Must(store.LatestSessionKeyRow(*channel), "last key")->Id;
  return in;
}

// The member event and a share of every key, built and posted.
struct Posted {
  events::EventBucket bucket;
  loopback::CurlReply reply;
};
Posted BareAdd(World& w, const BareInputs& in) {
  cb::ClientBackend& store = *w.alice.backend;
  const keypair::SharedKeyArray encrypter =
      in.own_pair->EncrypterForPublicKey(in.recipient_public_key);
  Posted out;
  out.bucket.push_back(Must(
      construct::ChannelMemberEvent(store, in.own_ring->Id, in.recipient_ring, in.last_org_member,
                                    w.bare_channel, 'm', in.last_channel_member, in.last_key),
      "ChannelMemberEvent"));
  for (const auto& [key_id, key] : in.keys) {
    const Bytes content = Must(key->CipherText(encrypter), "CipherText");
    out.bucket.push_back(Must(construct::ChannelSessionKeyShareEvent(
                                  store, in.own_ring->Id, in.recipient_ring, content, key_id),
                              "ChannelSessionKeyShareEvent"));
  }
  out.reply = Must(w.bare->Post("channel-add-member", out.bucket, w.org, w.bare_channel), "Post");
  if (!out.reply.ok || out.reply.status != 200) {
    throw std::runtime_error(
        "channel-add-member: " + std::to_string(out.reply.status) + " " +
        std::string(out.reply.First("Error-Message").value_or(out.reply.error)));
  }
  return out;
}

// Untimed: stores the baseline's events in alice's store with the server's hints and times
// (the server never sends a device what it posted), then removes carol through the facade.
void BareReset(World& w, Posted& posted) {
  Must(w.bare->Keep(posted.bucket, posted.reply), "Keep");
  Must(w.alice.app->NewChannelMemberState(w.org, w.bare_channel, w.Account(w.carol), 'b'),
       "remove carol");
}

bool FacadeAdd(World& w) {
  return bool(w.alice.app->ChannelAddMember(w.org, w.facade_channel, w.Account(w.bob), 'm'));
}
void FacadeReset(World& w) {
  Must(w.alice.app->NewChannelMemberState(w.org, w.facade_channel, w.Account(w.bob), 'b'),
       "remove bob");
}

// One of each per iteration, timed apart: "ratio" is the facade's time over the baseline's.
void BM_ChannelAddMemberOverBare(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  World& w = TheWorld();
  clock::duration bare{}, facade{};
  for (auto _ : state) {
    try {
      const BareInputs in = ReadInputs(w);
      const auto t0 = clock::now();
      Posted posted = BareAdd(w, in);
      const auto t1 = clock::now();
      const bool added = FacadeAdd(w);
      const auto t2 = clock::now();
      if (!added) {
        state.SkipWithError("ChannelAddMember failed");
        break;
      }
      bare += t1 - t0;
      facade += t2 - t1;
      BareReset(w, posted);
      FacadeReset(w);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || bare.count() == 0) return;
  using ms = std::chrono::duration<double, std::milli>;
  state.counters["bare_ms"] = ms(bare).count() / n;
  state.counters["facade_ms"] = ms(facade).count() / n;
  state.counters["ratio"] = ms(facade).count() / ms(bare).count();
}

BENCHMARK(BM_ChannelAddMemberOverBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quor
