// A 64 MiB attachment download through the download step, as one worker runs it, from the
// loopback messaging server over plain HTTP: by 206 chunks and by one 200 reply. Beside it,
// from the same run, the baseline: bare libcurl GETs of the same ranges on one reused
// connection, plus raw crypto_secretbox_open_detached of every section and SHA-256 of the
// body, timed apart and added. The 200 case reports the process's peak resident memory.

#include "bench/loopback_harness.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/download/download_step.h"
#include "quorapp/quorapphttp/address.h"
#include "quorlib/chan/signal.h"
#include "quorlib/config/config.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/types/ranges.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/test_account.h"
#include "testing/transfer/fake_session.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace quor {
namespace {

using benchharness::Must;

// 64 << 20 is 67108864 bytes of plaintext. The sealed body on the wire is longer, by a MAC for
// each section, but all three benchmarks report their byte rate over this figure, so the rates
// compare directly.
constexpr int64_t kPlain = 64 << 20;

// Drops each line, so that writing a log adds nothing to the times.
class DiscardSink final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// The account, server and sealed attachment that all three benchmarks share. The constructor's
// order matters: the port is known only once the server has started, the session copies the token
// after the login, and each event needs the hash of the one before it (org, channel, message).
struct World {
  loopback::StoreDirs dirs;
  std::unique_ptr<loopback::LoopbackServer> server;
  std::unique_ptr<loopback::TestAccount> alice;
  std::shared_ptr<testing::FakeTransporterSession> session;
  std::shared_ptr<client_backend::ClientBackend> backend;
  // Never closed here, so the steps run with a token that is not cancelled.
  Signal halt;
  Bytes org, org_hint, channel, channel_hint, message, message_hint;
  Bytes id;
  Bytes key;
  // The sealed bytes, MACs included: what the server publishes, what the 200 reply carries, and
  // the length the baseline fetches.
  Bytes body;
  client_backend::AttachmentDownloadRow row;
  std::filesystem::path dir;

  World() {
    quorlog::SetSink(std::make_shared<DiscardSink>());
    quorattach::SetSectionLogging(false);
    loopback::LoopbackOptions opts;
    // TLS is switched off in three places that have to agree: the server, the client's
    // configuration and the account's own curl options.
    opts.tls = false;
    server = std::make_unique<loopback::LoopbackServer>(opts);
    const int port = Must(server->Start(), "Start");
    config::Set("QuorServHost", "", opts.host);
    config::Set("QuorServPort", "", std::to_string(port));
    config::Set("QuorUseTLS", "", "false");
    config::Set("QuorUsePortableHttp", "", "false");
    loopback::CurlOptions co;
    co.port = port;
    co.tls = false;
    co.host = opts.host;
    alice = Must(loopback::TestAccount::Create(*server, co, "alice"), "Create");
    Must(alice->LogIn(), "LogIn");
    session = std::make_shared<testing::FakeTransporterSession>(alice->token());
    auto org_events = Must(alice->OrgEvents("team"), "OrgEvents");
    Must(alice->Send("new-org", org_events), "new-org");
    org = org_events.front().Footer.Hash;
    auto ch = Must(alice->ChannelEvents(org, {}), "ChannelEvents");
    Must(alice->Send("new-channel", ch, org), "new-channel");
    channel = ch.front().Footer.Hash;
    events::EventBucket msg{Must(alice->TextMessage(channel, "file"), "TextMessage")};
    Must(alice->Send("send-message", msg, org, channel), "send-message");
    message = msg[0].Footer.Hash;
    // The hints are read back from the account's store, so this has to follow the sends.
    org_hint = Must(alice->store().FindOrgRowByHash(org), "org")->Server_hint;
    channel_hint = Must(alice->store().FindChannelRowByHash(channel), "channel")->Server_hint;
    message_hint =
        Must(alice->store().FindMessageRowByHash(message, channel), "message")->Server_hint;
    // An aliasing shared_ptr built on an empty owner: it points at the store but owns nothing and
    // never deletes it. The store belongs to alice, who must outlive every copy of this pointer.
    backend =
        std::shared_ptr<client_backend::ClientBackend>(std::shared_ptr<void>(), &alice->store());
    // The process id keeps two runs at the same time in separate directories, which matters
    // because Reset deletes the whole tree.
    dir = std::filesystem::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
    config::Set("QuorLocalAttachmentDir", "", dir.string());

    std::string plain(static_cast<size_t>(kPlain), '\0');
    randombytes_buf(plain.data(), plain.size());
    util::SecretBytes k = quorattach::RandomKey();
    key = Bytes(k.view());
    auto reader =
        Must(quorattach::NewEncryptingReader(std::make_unique<quorattach::MemorySource>(plain), k,
                                             quorattach::RunningMAC::kWithout),
             "NewEncryptingReader");
    if (!util::ReadAll(*reader, body)) throw std::runtime_error("seal");
    id = Bytes(32, '\0');
    randombytes_buf(id.data(), id.size());
    client_backend::Attachments att(alice->store());
    auto tx = Must(alice->store().StartWriteTransaction(), "write");
    // The size and SHA-256 recorded are those of the sealed body, not of the plaintext.
    Must(att.StoreAttachment(*tx, id, 1, "", static_cast<int64_t>(body.size()),
                             hasher::Sha256Bytes(body), Bytes(32, 'm'), key),
         "StoreAttachment");
    row = *Must(att.StoreAttachmentDownload(*tx, id, org, channel, message, 1), "queue");
    Must(tx->Close(), "commit");
    Must(server->PublishAttachment(alice->AccountHash(), org, id, body), "publish");
  }

  // Forgets the decrypted copy, so that the next run starts at 0.
  void Reset() {
    // With an error_code, remove_all does not throw; a directory that is not there yet, as before
    // the first download, is no error either.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Must(client_backend::Attachments(alice->store()).SetAttachmentPlaintextFilePath(id, ""),
         "reset path");
  }

  // Runs the step again and again until it returns an error. Finishing is itself reported as an
  // error, alreadyDownloaded, which is the one outcome that counts as success. A result with
  // neither error nor delay means another pass at once; a positive delay ends the run as a failure
  // instead of sleeping inside the measurement.
  bool Download() {
    // Made once per download, so that every pass of the loop shares one ReceivedDigest and the
    // next download begins with a new one.
    download::StepContext ctx{"downloadWorker-001",
                              halt.Token(),
                              backend,
                              session,
                              [](download::DownloadNotice) {},
                              std::make_shared<download::ReceivedDigest>()};
    for (;;) {
      download::StepResult r = download::processAttachmentDownload(ctx, row);
      if (r.err) return r.err->Is(download::alreadyDownloaded);
      if (r.delay.count() > 0) return false;
    }
  }
};

// Built on first use, ahead of the caller's timing loop, and deliberately never deleted, so
// nothing is torn down at exit.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

void BM_DownloadBy206(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    w.Reset();
    state.ResumeTiming();
    if (!w.Download()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kPlain);
}

void BM_DownloadBy200(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    w.Reset();
    // Set up anew for each download, while the clock is paused, so that preparing the 64 MiB reply
    // is not timed.
    w.server->AddFault("GET", "files/*/*/*/*", loopback::Fault::Answer(200, {}, w.body));
    state.ResumeTiming();
    if (!w.Download()) state.SkipWithError("download failed");
  }
  // ru_maxrss is in KiB on Linux, so 262144 reads as 256 MiB. It is the high-water mark of the
  // whole process, which includes the loopback server, the setup and any benchmark run earlier.
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(state.iterations() * kPlain);
}

// libcurl's write callback: returning anything but the size it was given makes the transfer fail.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Bare GETs of the step's ranges on one connection, then the raw open of every section and
// SHA-256 of the body; the two times added.
void BM_Baseline(benchmark::State& state) {
  World& w = TheWorld();
  const std::string url = quorapphttp::computeDownloadAttachmentHTTPAddress(
      w.org_hint, w.id, w.channel_hint, w.message_hint);
  CURL* curl = curl_easy_init();
  std::string got;
  // Reserved once; clear() keeps the capacity, so growing the string is not part of the fetch
  // time.
  got.reserve(w.body.size());
  std::string plain(static_cast<size_t>(quorattach::kPlaintextSectionSize), '\0');
  for (auto _ : state) {
    got.clear();
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t total = static_cast<int64_t>(w.body.size());
    for (int64_t first = 0; first < total; first += download::kDownloadChunkSize) {
      // Range ends are inclusive, hence the - 1. With a chunk of 4 and a total of 10 the ranges
      // are 0-3, 4-7 and 8-9.
      const int64_t last = std::min(first + download::kDownloadChunkSize, total) - 1;
      struct curl_slist* h = nullptr;
      // curl_slist_append copies the line, so the temporary string may go. The list itself is not
      // copied by the handle and must live until the transfer is over.
      auto add = [&](const std::string& line) { h = curl_slist_append(h, line.c_str()); };
      add("Session-Token: " + util::Base64Std(w.alice->token()));
      add("Range: " + types::Range{first, last}.String());
      add("Org-Identifier: " + util::Base64Std(util::JoinHashIDWithHint(w.org, w.org_hint)));
      add("Channel-Identifier: " +
          util::Base64Std(util::JoinHashIDWithHint(w.channel, w.channel_hint)));
      add("Message-Hash-Id: " + util::Base64Std(w.message));
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
      const CURLcode rc = curl_easy_perform(curl);
      curl_slist_free_all(h);
      if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    }
    const auto t1 = std::chrono::steady_clock::now();
    const auto* k = reinterpret_cast<const unsigned char*>(w.key.data());
    int64_t index = 0;
    for (int64_t at = 0; at < total; at += quorattach::kSealedSectionSize, ++index) {
      // The last section may be shorter: with sections of 100 and a total of 250, n is 100, 100,
      // then 50.
      const int64_t n = std::min(quorattach::kSealedSectionSize, total - at);
      const auto* sealed = reinterpret_cast<const unsigned char*>(got.data() + at);
      // The nonce depends on the section's index, so index has to advance in step with at, or the
      // MAC check fails.
      quorattach::SectionNonce nonce = quorattach::NonceForSection(index);
      // Each sealed section starts with its MAC, followed by the ciphertext. Every section opens
      // into the same buffer, as the plaintext is not kept.
      if (crypto_secretbox_open_detached(
              reinterpret_cast<unsigned char*>(plain.data()), sealed + quorattach::kMACSize, sealed,
              static_cast<unsigned long long>(n - quorattach::kMACSize), nonce.data(), k) != 0) {
        state.SkipWithError("open failed");
      }
    }
    benchmark::DoNotOptimize(hasher::Sha256(got));
    const auto t2 = std::chrono::steady_clock::now();
    // Takes effect through UseManualTime at the registration.
    state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t2 - t1)).count());
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(state.iterations() * kPlain);
}

BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
// Wall time, because a download spends part of its time waiting for the server, which CPU time of
// this thread would leave out.
BENCHMARK(BM_DownloadBy206)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DownloadBy200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace quor
