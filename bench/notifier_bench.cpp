// One long-poll reply of 5,000 messages from 3 authors (with their organisation and
// channel), as the loopback messaging server sends it to alice's device, handled by the
// notifier (processNotificationResponse: read the body, split the events, store them in a
// notification phase, write the new delta, acknowledge over loopback TLS) beside
// StoreContainer of the same container alone into an identical copy of alice's store. The
// counter "notifier_vs_store" is the notifier's time over the store's, summed over the
// rounds; "notifier_vs_store_median" the median of the rounds' own ratios, which one round
// slowed by other work on the machine does not move; "read_container_s" shows how much of
// the difference is reading the reply's container; "notifier_vs_store_cpu" compares the
// process's CPU time of the two sides.
//
// The world is expensive (every message goes through the server's intake), so it is built
// once: the reply is fetched by one real poll, and every iteration (round) hands it to the
// notifier and its container to StoreContainer, each on a fresh copy of alice's store, in
// turns.
// Acknowledging one Ack-Token again is accepted by the server.

#include "bench/loopback_harness.h"
#include "quorapp/app/notifier.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/pins.h"
#include "quorapp/quorapphttp/transport/authentication_factory.h"
#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorapp/seq/sequencer.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/config/config.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/message.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorlog/log.h"
#include "testing/app/local_account.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/pki.h"
#include "testing/loopback/test_account.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace {

using benchharness::Must;

constexpr int kMessages = 5000;

class DiscardSink final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the whole process (every thread: the store's, the transporter's, the loopback
// server's), in seconds: what a side costs in work, whatever else the machine runs.
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_NotifierReply(benchmark::State& state) {
  quorlog::SetSink(std::make_shared<DiscardSink>());
  loopback::StoreDirs dirs;
  loopback::LoopbackOptions options;
  options.poll_hold = std::chrono::milliseconds(0);
  loopback::LoopbackServer server(options);
  const loopback::TestPki& pki = loopback::TestPki::Get();
  quorapphttp::SetPinsTableForTest(
      {{"localhost", pki.LeafPem(loopback::Leaf::kLocalhost), pki.CaPem()}});
  const int port = Must(server.Start(), "start");
  config::Set("QuorServHost", "", "localhost");
  config::Set("QuorServPort", "", std::to_string(port));
  config::Set("QuorUseTLS", "", "true");
  config::Set("QuorUsePortableHttp", "", "false");
  loopback::CurlOptions http;
  http.port = port;

  // alice, and three authors in an organisation and a channel with her.
  auto secrets = storage::volatilestorage::New();
  apptesting::LocalAccount alice = Must(apptesting::MakeLocalAccount(server, secrets, "alice"), "alice");
  std::unique_ptr<loopback::TestAccount> authors[3];
  const char* names[] = {"bob", "carol", "dave"};
  for (int i = 0; i < 3; ++i) {
    authors[i] = Must(loopback::TestAccount::Create(server, http, names[i]), "author");
    Must(authors[i]->LogIn(), "log in");
    Must(authors[i]->Learn(alice.seeded), "learn");
  }
  loopback::TestAccount& bob = *authors[0];
  for (int i = 1; i < 3; ++i) Must(bob.Learn(*authors[i]), "learn");
  events::EventBucket org = Must(bob.OrgEvents("team"), "org");
  Must(bob.Send("new-org", org), "new-org");
  const Bytes org_id = org.front().Footer.Hash;
  const loopback::SeededAccount* members[] = {&alice.seeded, &authors[1]->seeded(),
                                              &authors[2]->seeded()};
  for (const loopback::SeededAccount* m : members) {
    events::EventBucket one{Must(bob.OrgMember(org_id, *m, 'm'), "member")};
    Must(bob.Send("org-add-member", one, org_id), "org-add-member");
  }
  events::EventBucket channel = Must(bob.ChannelEventsWith(org_id, members), "channel");
  Must(bob.Send("new-channel", channel, org_id), "new-channel");
  const Bytes channel_id = channel.front().Footer.Hash;
  // An author takes everything the server has for it: the organisation, the channel and
  // the messages before its run.
  auto drain = [](loopback::TestAccount& a) {
    for (;;) {
      loopback::CurlReply r = a.Poll();
      auto got = Must(a.TakePoll(r), "take poll");
      if (got.empty()) break;
      a.Ack(*r.First("Ack-Token"));
    }
  };
  // Three runs of messages, one per author; each author first takes what came before.
  Bytes prev;
  for (int i = 0; i < kMessages; ++i) {
    loopback::TestAccount& a = *authors[i * 3 / kMessages];
    if (i == 0 || i * 3 / kMessages != (i - 1) * 3 / kMessages) drain(a);
    events::Event m = Must(a.TextMessage(channel_id, "message number " + std::to_string(i), prev),
                           "message");
    events::EventBucket one{m};
    Must(a.Send("send-message", one, org_id, channel_id), "send-message");
    prev = one.front().Footer.Hash;
  }

  // alice's device: a transporter authenticated as it, and the reply to its first poll.
  const std::string dir = config::MustGet("QuorLocalDatabaseDir");
  auto pristine = Must(client_backend::ClientBackend::New(alice.storage_name, secrets), "open");
  Signal halt;
  auto clock = SystemClock();
  std::unique_ptr<transport::Transporter> transporter = transport::Transporter::New(halt.Token(), clock);
  {
    auto account = Must(pristine->GetLocalAccountRow(), "account");
    auto device = Must(pristine->GetLocalDeviceAuth(), "device");
    auto sign_key = Must(client_backend::GetSecret(*pristine, "device-sign-key-pair-sk"), "sign key");
    auto level2 = Must(pristine->GetLevel2Secret(), "level 2");
    transporter->SetAuthenticationFactory(transport::CreateAuthenticationFactory(
        account->Server_hint, account->GetUsername(), std::move(level2), device.ServerHint,
        device.AuthPubKey, Bytes(sign_key.view()), account->Id, device.DeviceHashID));
  }
  Must(pristine->Close(), "close");
  pristine.reset();
  apptypes::HTTPResponse first = Must(
      transporter->BackgroundTask({{"Delta", ""}}, "GET",
                                  quorapphttp::ComputeAccountActionHTTPAddress("poll-notification", {}),
                                  std::nullopt),
      "poll");
  const Bytes body = first.BodyAsString();

  // A fresh copy of alice's store, before the reply, with a sequencer behind its fan-out
  // as an open account's store has.
  struct Store {
    std::shared_ptr<client_backend::ClientBackend> backend;
    seq::NewSequencerResult sequencer;
  };
  int copies = 0;
  auto fresh = [&]() {
    const std::string name = alice.storage_name + "c" + std::to_string(++copies);
    std::filesystem::copy_file(dir + "/account_" + alice.storage_name + ".sqlite",
                               dir + "/account_" + name + ".sqlite");
    Must(secrets->StoreLevel2Secret(name, Must(secrets->GetLevel2Secret(alice.storage_name), "secret")),
         "secret copy");
    Store s;
    s.backend = Must(client_backend::ClientBackend::New(name, secrets), "open copy");
    s.sequencer = seq::NewSequencer(std::make_shared<client_backend::NotificationQueue>(SIZE_MAX));
    s.backend->RegisterNotificationChannel(s.sequencer.input);
    return s;
  };

  double notifier = 0, alone = 0, read = 0, notifier_cpu = 0, alone_cpu = 0;
  std::vector<double> ratios;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Store a = fresh(), b = fresh();
    apptypes::HTTPResponse reply;
    reply.StatusCode = 200;
    reply.Status = "200 OK";
    reply.Headers = first.Headers;
    reply.Body = apptypes::NewBytesBody(body);
    util::BytesReader reader(body);
    auto r0 = std::chrono::steady_clock::now();
    container::Container c = Must(container::Unmarshal(reader, b.backend.get()), "container");
    read += Seconds(r0);
    if (c.EventBucket.size() < static_cast<size_t>(kMessages)) {
      state.SkipWithError("the reply does not hold every message");
      break;
    }
    quorapp::NotifierInputs in;
    in.halt = halt.Token();
    in.transporter = transporter.get();
    in.backend = a.backend;
    in.sequencer = a.sequencer.sequencer;
    in.exchanges = std::make_shared<Handover<events::EventPartSecureExchange>>();
    in.clock = clock;
    state.ResumeTiming();

    // The two in turns, so that neither always runs first.
    Result<void> stored = Ok();
    quorapp::NotificationOutcome o;
    double alone_s = 0, notifier_s = 0;
    auto store_alone = [&] {
      const double cpu0 = ProcessCpu();
      auto t0 = std::chrono::steady_clock::now();
      stored = b.backend->StoreContainer(c);
      alone_s = Seconds(t0);
      alone_cpu += ProcessCpu() - cpu0;
    };
    auto through_notifier = [&] {
      const double cpu0 = ProcessCpu();
      auto t0 = std::chrono::steady_clock::now();
      o = quorapp::processNotificationResponse(in, reply, "");
      notifier_s = Seconds(t0);
      notifier_cpu += ProcessCpu() - cpu0;
    };
    if (round++ % 2 == 0) {
      store_alone();
      through_notifier();
    } else {
      through_notifier();
      store_alone();
    }

    alone += alone_s;
    notifier += notifier_s;
    ratios.push_back(notifier_s / alone_s);

    state.PauseTiming();
    if (o.err) state.SkipWithError(o.err->c_str());
    if (!stored) state.SkipWithError(stored.error().c_str());
    (void)a.backend->Close();
    (void)b.backend->Close();
    state.ResumeTiming();
  }
  state.counters["notifier_s"] = notifier / state.iterations();
  state.counters["store_container_s"] = alone / state.iterations();
  state.counters["notifier_vs_store"] = alone > 0 ? notifier / alone : 0;
  // The same over the process's CPU time: steadier than the clock on a busy machine.
  state.counters["notifier_vs_store_cpu"] = alone_cpu > 0 ? notifier_cpu / alone_cpu : 0;
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    const size_t m = ratios.size() / 2;
    state.counters["notifier_vs_store_median"] =
        ratios.size() % 2 == 1 ? ratios[m] : (ratios[m - 1] + ratios[m]) / 2;
  }
  // What reading the reply's container alone takes (part of the notifier's time).
  state.counters["read_container_s"] = read / state.iterations();
  halt.Close();
}
BENCHMARK(BM_NotifierReply)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the container of a poll reply alone, from a body held in memory as the
// transporter hands it over: 5,000 message events of the reply's shape (a server hint
// each, 100 bytes of content) and one named field. No server: the events are parsed, not
// verified, so their parts need not sign. Steady enough for instruction counts.
void BM_ReadPollContainer(benchmark::State& state) {
  quorlog::SetSink(std::make_shared<DiscardSink>());
  container::Container c;
  auto filled = [](size_t n, int seed) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
    return b;
  };
  for (int i = 0; i < kMessages; ++i) {
    auto m = std::make_shared<events::EventPartMessage>();
    m->DeletableContentHash = filled(32, i);
    m->ChainKnowledge = events::ChainKnowledgePartial;
    m->Auxiliary.EncryptedContent = filled(100, i + 1);
    m->Auxiliary.DeletionToken = filled(events::EventPartMessage::kDeletionTokenSize, i + 2);
    events::EventHeader header;
    header.PrevHash = filled(32, i + 3);
    header.ParentHash = filled(32, i + 4);
    header.AuthorHash = filled(32, i % 3);
    header.ClientCreationTime = 1700000000000000000ull + static_cast<uint64_t>(i);
    header.Auxiliary.ServerHint = filled(8, i + 5);
    header.Auxiliary.ServerCreationTime = 1700000000000000001ull + static_cast<uint64_t>(i);
    events::EventFooter footer;
    footer.Signature = filled(64, i + 6);
    footer.Hash = filled(32, i + 7);
    c.SetHint(footer.Hash, header.Auxiliary.ServerHint);
    c.EventBucket.emplace_back(std::move(m), std::move(header), std::move(footer));
  }
  c.SetUint64("server-day", 20000);
  const Bytes body = c.MarshalToBytes();
  for (auto _ : state) {
    std::unique_ptr<apptypes::ReadCloser> reader = apptypes::NewBytesBody(body);
    Result<container::Container> read = container::Unmarshal(*reader, nullptr);
    if (!read || read->EventBucket.size() != static_cast<size_t>(kMessages)) {
      state.SkipWithError("the container does not read back");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadPollContainer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quor
