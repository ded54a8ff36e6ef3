// The RPC front over the real application object: alice's account opened against the
// loopback messaging server, with one organisation (alice and bob) of 1,000 channels, 10 of
// them direct conversations with bob holding one message each, and one ordinary channel
// of 10,000 messages. Each iteration makes one call through the endpoint (envelope,
// session check, conversions, JSON) and the same `QuorApp` calls made directly, in turn;
// "ratio" is the endpoint's time over the direct calls'. Medians of the repetitions.
//
// Build in Release (build/rel) and run: ./bench/method_bench --benchmark_filter=Real

#include "bench/app_harness.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/serializer/serializer.h"
#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/util/idtext.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/loopback_server.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

using benchharness::Must;
using benchharness::PlainHTTP;

namespace cb = client_backend;

constexpr int kChannels = 1000;
constexpr int kDirect = 10;
constexpr int kMessages = 10000;
constexpr int kPage = 50;
constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";

Bytes MessageId(int n) {
  Bytes b(32, 'm');
  b[0] = static_cast<char>(n & 0xff);
  b[1] = static_cast<char>((n >> 8) & 0xff);
  return b;
}

struct World {
  dbutil::testing::TempDir dir;
  loopback::LoopbackServer server{PlainHTTP()};
  benchharness::OpenApp alice;
  apptesting::LocalAccount bob;
  Bytes org, big;
  glue::SessionRegistry registry{
      [this]() -> Result<std::shared_ptr<quorapp::QuorApp>> { return alice.app; },
      [](std::string_view) {}};
  glue::MethodTable table = glue::dispatchRunners();
  glue::RpcEndpoint endpoint{table, kToken, registry};

  World() {
    dbutil::testing::ConfigureStoreDirs(dir.path(), QUOR_SCHEMA_DIR);
    benchharness::ServeLoopback(server, /*tls=*/false);
    alice = benchharness::OpenAlice(server);
    auto secrets = storage::volatilestorage::New();
    bob = Must(apptesting::MakeLocalAccount(server, secrets, "bob"), "bob");
    Must(alice.backend->StoreEventBucket({bob.seeded.Account(), bob.seeded.KeyRing()}), "store bob");
    const Bytes bob_account = bob.seeded.Account().Footer.Hash;
    org = Must(alice.app->NewOrg("bench", {{bob.seeded.KeyRing().Footer.Hash, 'm'}}), "NewOrg");
    for (int i = 0; i < kChannels; ++i) {
      if (i < kDirect) {
        Bytes c = Must(alice.app->NewChannel(org, {}, "", {bob_account}, true), "direct NewChannel");
        Must(alice.app->SendMessage(org, c, "hello bob " + std::to_string(i), nullptr, {}, {}),
             "SendMessage");
      } else {
        Bytes c = Must(alice.app->NewChannel(org, {}, "channel " + std::to_string(i), {}, false),
                       "NewChannel");
        if (i == kDirect) big = c;
      }
    }

    // The big channel's messages written straight into its database, each with a JSON body.
    auto tx = Must(alice.backend->StartWriteTransactionForChannel(alice.backend->channelSchemaName(big)),
                   "write transaction");
    cb::BackendInternals inside(*alice.backend);
    const Bytes author = alice.app->AccountPubID();
    for (int n = 0; n < kMessages; ++n) {
      auto row = std::make_shared<cb::MessageRow>();
      row->Id = MessageId(n);
      row->Parent = alice.app->KeyRingPubID();
      row->Prev = n == 0 ? Bytes() : MessageId(n - 1);
      row->Category = 1;
      row->Author = author;
      row->Client_creation_time = 1000 + n;
      row->Creation_time = 1000 + n;
      row->Channel = big;
      row->Text = "Message number " + std::to_string(n) + " with some text of a usual length.";
      row->Data = Must(Must(serializer::NewJSONSerializer({{"Text", row->Text}, {"replyTo", "abc"}}),
                            "serializer")
                           ->Serialize(),
                       "Serialize");
      if (!inside.storeRow(*tx, row)) throw std::runtime_error("storeRow failed");
    }
    Must(tx->Close(), "commit");

    Must(registry.Config("{}"), "Config");
    Must(registry.NewSession(), "NewSession");  // session 1
  }

  // A request as the front end sends it, made before the clock starts: the client's
  // encoding of its call is not the front's work (the direct side's arguments are made
  // likewise before its clock starts).
  static glue::HttpRequest Request(std::string_view method, const nlohmann::json& params) {
    glue::HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = nlohmann::json{{"token", kToken}, {"method", method}, {"params", {params}}}.dump();
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  }

  // One call through the endpoint; false unless it answers without error.
  bool Call(glue::HttpRequest& r) {
    // A reply without error begins with an empty "error" member (ReplyBody). The reply is
    // not parsed, so that the timing holds the front's work and not the test's.
    const std::string body = endpoint.Handle(r).body;
    if (body.starts_with("{\n  \"error\": \"\",\n  \"result\": ")) return true;
    std::fprintf(stderr, "%s: %s\n", r.body.substr(0, 100).c_str(), body.substr(0, 300).c_str());
    return false;
  }

  // The `QuorApp` calls "CurrentState" at stage 1 makes, conversions' look-ups included.
  bool DirectState() {
    quorapp::QuorApp& app = *alice.app;
    auto orgs = app.EnumerateOrgs();
    auto rings = app.EnumeratePeerKeyRings();
    if (!orgs || !rings) return false;
    size_t n = 0;
    for (const auto& k : *rings) n += app.GetAccountFromID(k->Parent).has_value();
    n += app.AccountPubID().size() + app.KeyRingPubID().size() + app.KeyRingFingerprint().size();
    for (const auto& o : *orgs) {
      auto channels = app.EnumerateChannels(o->Id);
      if (!channels) return false;
      for (const auto& c : *channels) {
        auto name = app.GetChannelName(c->Id);
        if (!name) continue;
        if ((*name)->Purpose == "direct message") {
          auto last = app.EnumerateMessages(o->Id, c->Id, {{"type", "limit"}, {"limit", "1"}});
          auto members = app.EnumerateChannelMembers(c->Id);
          if (!last || !members) return false;
          n += last->size();
          for (const auto& m : *members) n += app.GetAccountFromID(m->Account).has_value();
        }
        auto unread = app.GetUnreadCount(o->Id, c->Id);
        n += unread ? static_cast<size_t>(*unread) : 0;
      }
    }
    benchmark::DoNotOptimize(n);
    return true;
  }
  glue::HttpRequest state_request;
  void PrepareState() { state_request = Request("CurrentState", {{"SessionID", 1}, {"Stage", 1}}); }
  bool EndpointState() { return Call(state_request); }

  // Pages walk down from the newest messages and start again near the top.
  int before_direct = kMessages - 1, before_endpoint = kMessages - 1;
  static void Step(int& before) { before = before >= 2 * kPage ? before - kPage : kMessages - 1; }

  quorapp::StringMap direct_filters;
  void PrepareDirectPage() {
    direct_filters = {{"type", "paging-before-id"}, {"limit", std::to_string(kPage)}};
    direct_filters["before"] = MessageId(before_direct);
  }
  bool DirectPage() {
    auto rows = alice.app->EnumerateMessages(org, big, direct_filters);
    if (!rows || rows->size() != kPage) {
      std::fprintf(stderr, "EnumerateMessages before %d: %s\n", before_direct,
                   rows ? std::to_string(rows->size()).c_str() : rows.error().Text().c_str());
      return false;
    }
    Step(before_direct);
    return true;
  }
  glue::HttpRequest page_request;
  void PrepareEndpointPage() {
    nlohmann::json filters = {{"type", "paging-before-id"}, {"limit", std::to_string(kPage)}};
    filters["before"] = util::UserStrFromID(MessageId(before_endpoint));
    page_request = Request("EnumerateMessages", {{"SessionID", 1},
                                                 {"OrgID", util::UserStrFromID(org)},
                                                 {"ChannelID", util::UserStrFromID(big)},
                                                 {"Filters", filters}});
  }
  bool EndpointPage() {
    const bool ok = Call(page_request);
    Step(before_endpoint);
    return ok;
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

// One direct and one endpoint call per iteration, the order alternating; each side's
// arguments are made by its `prepare_*` before its clock starts.
template <class PrepareDirect, class Direct, class PrepareEndpoint, class Endpoint>
void Paired(benchmark::State& state, PrepareDirect prepare_direct, Direct direct,
            PrepareEndpoint prepare_endpoint, Endpoint endpoint) {
  using clock = std::chrono::steady_clock;
  clock::duration a{}, b{};
  bool flip = false;
  auto timed = [](auto& call, clock::duration& sum) {
    const auto t0 = clock::now();
    const bool ok = call();
    sum += clock::now() - t0;
    return ok;
  };
  for (auto _ : state) {
    bool x = true, y = true;
    if (flip) {
      prepare_endpoint();
      y = timed(endpoint, b);
      prepare_direct();
      x = timed(direct, a);
    } else {
      prepare_direct();
      x = timed(direct, a);
      prepare_endpoint();
      y = timed(endpoint, b);
    }
    flip = !flip;
    if (!x || !y) {
      state.SkipWithError(!x ? "the direct calls failed" : "the endpoint call failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || a.count() == 0) return;
  using us = std::chrono::duration<double, std::micro>;
  state.counters["direct_us"] = us(a).count() / n;
  state.counters["endpoint_us"] = us(b).count() / n;
  state.counters["ratio"] = us(b).count() / us(a).count();
}

void BM_RealCurrentState(benchmark::State& state) {
  World& w = TheWorld();
  Paired(
      state, [] {}, [&] { return w.DirectState(); }, [&] { w.PrepareState(); },
      [&] { return w.EndpointState(); });
}
void BM_RealEnumerateMessagesPage(benchmark::State& state) {
  World& w = TheWorld();
  Paired(
      state, [&] { w.PrepareDirectPage(); }, [&] { return w.DirectPage(); },
      [&] { w.PrepareEndpointPage(); }, [&] { return w.EndpointPage(); });
}

BENCHMARK(BM_RealCurrentState)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RealEnumerateMessagesPage)
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace quor
