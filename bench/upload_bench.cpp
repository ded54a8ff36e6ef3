// A 64 MiB attachment upload through one upload worker, over plain HTTP to the loopback
// messaging server, beside a baseline from the same run: the same sealed bytes sent by a
// bare libcurl client in the same HEAD and PUT chunks on one reused connection, plus two
// raw crypto_secretbox_detached passes over them (the worker seals the file twice: once to
// check it against what was registered, once chunk by chunk to send it). The parts of the
// baseline are timed apart and added; "ratio" is baseline time over worker time (1 means
// the worker is as fast, the target is at least 0.8).

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/upload/upload_manager.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/config/config.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorattach/analyse.h"
#include "quorlib/quorattach/checked_file.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/curl_client.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/test_account.h"
#include "testing/transfer/fake_session.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quor {
namespace {

using Clk = std::chrono::steady_clock;
// 64 MiB is 67108864 bytes, or 512 sections of 131072. Each section gains a 16-byte tag, so the
// sealed body is 67117056 bytes.
constexpr int64_t kPlain = 64ll * 1024 * 1024;
// Four sealed sections: 4 * (131072 + 16) = 524352. The sealed body divides into exactly 128 of
// these, so chunk edges fall on section edges and no short chunk is left at the end.
constexpr size_t kChunk = 524352;

class DiscardSink final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// State shared by all runs: the server, a logged-in account with one org, and one file in plain
// and sealed form. Members are destroyed in reverse order, so alice goes before the server and the
// server before its directories.
struct World {
  loopback::StoreDirs dirs;
  loopback::LoopbackServer server{[] {
    loopback::LoopbackOptions o;
    o.tls = false;
    return o;
  }()};
  std::unique_ptr<loopback::TestAccount> alice;
  Bytes org, hint;
  std::string path;
  std::string plaintext;
  util::SecretBytes key;
  Bytes sealed;
  Bytes mac;
  int serial = 0;

  World() {
    // The port is known only once the server has started, and both the config values and the curl
    // options below need it.
    auto port = server.Start();
    if (!port) throw std::runtime_error(port.error().Text());
    config::Set("QuorServHost", "", "localhost");
    config::Set("QuorServPort", "", std::to_string(*port));
    config::Set("QuorUseTLS", "", "false");
    config::Set("QuorUsePortableHttp", "", "false");
    // Log lines are dropped so that writing them out does not count towards the worker's time.
    quorlog::SetSink(std::make_shared<DiscardSink>());
    quorattach::SetSectionLogging(false);
    loopback::CurlOptions http;
    http.port = *port;
    http.tls = false;
    auto a = loopback::TestAccount::Create(server, http, "alice");
    if (!a) throw std::runtime_error(a.error().Text());
    alice = std::move(*a);
    if (!alice->LogIn()) throw std::runtime_error("log in");
    auto events = alice->OrgEvents("team");
    if (!events || !alice->Send("new-org", *events)) throw std::runtime_error("new-org");
    org = events->front().Footer.Hash;
    hint = (*alice->store().FindOrgRowByHash(org))->Server_hint;
    path = (std::filesystem::temp_directory_path() /
            ("upload_bench_" + std::to_string(::getpid())))
               .string();
    plaintext.resize(static_cast<size_t>(kPlain));
    randombytes_buf(plaintext.data(), plaintext.size());
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before it is opened again below.
    std::ofstream(path, std::ios::binary) << plaintext;
    // Seal() reads both the key and the plaintext, so both must be set before it runs.
    key = quorattach::RandomKey();
    sealed = Seal();
    auto file = quorattach::NewCheckedFile(path);
    auto analysis = quorattach::Analyse(**file, key);
    (void)(*file)->Close();
    mac = analysis->CiphertextMAC;
  }
  ~World() { std::filesystem::remove(path); }

  // The body, sealed section by section with the raw secret box.
  Bytes Seal() const {
    // The section count is rounded up, so a short last section still gets room for its tag. Here
    // it is 512 * 16 = 8192 extra bytes.
    Bytes out(plaintext.size() + (plaintext.size() + 131071) / 131072 * 16, '\0');
    size_t o = 0;
    for (size_t i = 0, at = 0; at < plaintext.size(); ++i, at += 131072) {
      const size_t n = std::min<size_t>(131072, plaintext.size() - at);
      const auto nonce = quorattach::NonceForSection(static_cast<int64_t>(i));
      // The tag goes in front of its ciphertext: 16 bytes at o, then n bytes at o + 16. Section 1
      // therefore starts at 131088 in the output, while its plaintext starts at 131072. The nonce
      // depends on the section's index, so the order of sections matters.
      crypto_secretbox_detached(reinterpret_cast<unsigned char*>(out.data() + o + 16),
                                reinterpret_cast<unsigned char*>(out.data() + o),
                                reinterpret_cast<const unsigned char*>(plaintext.data() + at), n,
                                nonce.data(),
                                reinterpret_cast<const unsigned char*>(key.view().data()));
      o += 16 + n;
    }
    return out;
  }

  // A fresh attachment id registered with the server for the sealed body.
  Bytes Register() {
    // The counter gives each upload its own id, so the worker and curl runs of one iteration never
    // share one. Eight padded digits keep the length fixed at 36 bytes, as in
    // bench-attachment-00000001-padding-xx.
    Bytes id = Sprintf("bench-attachment-%08d-padding-xx", ++serial);
    auto d = hasher::Sha256(sealed);
    auto r = server.RegisterAttachment(alice->AccountHash(), org, id,
                                       static_cast<int64_t>(sealed.size()),
                                       Bytes(reinterpret_cast<const char*>(d.data()), d.size()));
    if (!r) throw std::runtime_error(r.error().Text());
    return id;
  }
};

// Built on the first call, which the benchmark makes before its loop, so the setup is not
// measured.
World& TheWorld() {
  static World* world = new World;
  return *world;
}

// The same chunks as the worker, by a bare libcurl client on one connection.
Clk::duration CurlUpload(World& w, loopback::CurlClient& curl) {
  // Registering hashes the whole body, so it is done before the clock starts, as are the headers
  // below.
  const Bytes id = w.Register();
  const std::string target =
      "files/" + util::Str64FromID(w.hint) + "/" + util::Str64FromID(id);
  loopback::HeaderList base = w.alice->SessionHeader();
  auto ids = w.alice->Ids(w.org, {});
  for (auto& h : *ids) base.push_back(h);
  const auto t0 = Clk::now();
  for (size_t at = 0; at < w.sealed.size(); at += kChunk) {
    const size_t n = std::min(kChunk, w.sealed.size() - at);
    // The answer steers nothing here. The request is sent so that the baseline pays for a round
    // trip before each chunk.
    auto head = curl.Send("HEAD", target, base);
    if (!head.ok) throw std::runtime_error("HEAD failed");
    // A fresh copy for each chunk, so that the Content-Range of earlier chunks does not pile up in
    // the list.
    loopback::HeaderList h = base;
    h.emplace_back("Content-Type", "binary/octet-stream");
    // The end of the range is inclusive: the first chunk is "bytes 0-524351/67117056" and the last
    // is "bytes 66592704-67117055/67117056".
    h.emplace_back("Content-Range", Sprintf("bytes %zu-%zu/%zu", at, at + n - 1, w.sealed.size()));
    auto put = curl.Send("PUT", target, h, std::string_view(w.sealed).substr(at, n));
    if (!put.ok || (put.status != 200 && put.status != 201)) throw std::runtime_error("PUT failed");
  }
  return Clk::now() - t0;
}

Clk::duration TwoSealPasses(World& w) {
  const auto t0 = Clk::now();
  // DoNotOptimize keeps the compiler from dropping a result that nobody reads. Each pass also pays
  // for allocating and zero-filling its output.
  for (int pass = 0; pass < 2; ++pass) benchmark::DoNotOptimize(w.Seal());
  return Clk::now() - t0;
}

// One upload through one worker, from the row's take to its completion notice.
Clk::duration WorkerUpload(World& w, upload::UploadNoticeSink* sink_out = nullptr) {
  (void)sink_out;
  const Bytes id = w.Register();
  std::shared_ptr<client_backend::AttachmentUploadRow> row;
  {
    // The attachment and its upload row are written in one transaction, which is committed and
    // gone before the worker starts on the same store. Size and hash are those of the sealed body,
    // matching what Register() told the server.
    auto tx = w.alice->store().StartWriteTransaction();
    client_backend::Attachments att(w.alice->store());
    auto d = hasher::Sha256(w.sealed);
    if (!att.StoreAttachment(**tx, id, 1, w.path, static_cast<int64_t>(w.sealed.size()),
                             Bytes(reinterpret_cast<const char*>(d.data()), d.size()), w.mac,
                             w.key.view())) {
      throw std::runtime_error("StoreAttachment");
    }
    row = *att.StoreAttachmentUpload(**tx, id, w.org, 1);
    if (!(*tx)->Close()) throw std::runtime_error("commit");
  }
  std::mutex mu;
  std::condition_variable cv;
  // 0 means that no final notice has come yet, so the wait below relies on both final codes being
  // nonzero.
  int done = 0;
  // Runs with references to this function's locals, so the worker must be joined before they go
  // out of scope. Notices with other codes are ignored.
  upload::UploadNoticeSink sink = [&](upload::UploadNotice n) {
    if (n.EventCode == upload::kUploadComplete || n.EventCode == upload::kUploadError) {
      std::lock_guard lock(mu);
      done = n.EventCode;
      cv.notify_all();
    }
  };
  testing::FakeTransporterSession session(w.alice->token());
  ManualClock clock;
  Signal halt;
  Channel<std::shared_ptr<client_backend::AttachmentUploadRow>> rows(4);
  auto canceler = cancel::NewCanceler();
  std::thread worker([&] {
    upload::uploadWorker(1, halt.Token(), w.alice->store(), session, clock, sink, rows, *canceler);
  });
  const auto t0 = Clk::now();
  rows.Send(row);
  {
    std::unique_lock lock(mu);
    // The predicate covers a notice that arrives before the wait begins, as well as spurious
    // wake-ups.
    cv.wait(lock, [&] { return done != 0; });
  }
  // Taken before the halt and join, so that stopping the thread is not counted.
  const auto elapsed = Clk::now() - t0;
  halt.Close();
  worker.join();
  // Checked only after the join: throwing with the thread still joinable would end the process.
  if (done != upload::kUploadComplete) throw std::runtime_error("upload failed");
  return elapsed;
}

void BM_Upload64MiBWorkerBesideBaseline(benchmark::State& state) {
  World& w = TheWorld();
  loopback::CurlOptions http;
  http.port = w.server.Port();
  http.tls = false;
  // Made once outside the loop, so its connection can be reused across iterations too.
  loopback::CurlClient curl(http);
  Clk::duration worker{}, baseline{};
  for (auto _ : state) {
    // Both sides run in every iteration, so a slow spell of the machine tends to touch both.
    worker += WorkerUpload(w);
    baseline += CurlUpload(w, curl) + TwoSealPasses(w);
  }
  using ms = std::chrono::duration<double, std::milli>;
  const double n = static_cast<double>(state.iterations());
  state.counters["worker_ms"] = ms(worker).count() / n;
  state.counters["baseline_ms"] = ms(baseline).count() / n;
  // A ratio of totals, not a mean of ratios: 400 ms of baseline against 500 ms of worker gives
  // 0.8.
  state.counters["ratio"] = ms(baseline).count() / ms(worker).count();
  // Doubled because each iteration uploads the body twice, once by the worker and once by curl.
  state.SetBytesProcessed(static_cast<int64_t>(n * static_cast<double>(w.sealed.size()) * 2));
}

// Real time is used because the upload runs on another thread, whose CPU time the main thread's
// would miss. This time also includes registration and hashing, which the counters leave out.
BENCHMARK(BM_Upload64MiBWorkerBesideBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
}  // namespace quor
