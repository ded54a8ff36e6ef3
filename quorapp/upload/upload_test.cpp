// The chunk step and the upload workers against the loopback server, on the manual clock,
// with the fake transporter session holding a live session of the server.

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/upload/upload_manager.h"
#include "quorapp/upload/upload_step.h"
#include "quorlib/chan/signal.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorattach/analyse.h"
#include "quorlib/quorattach/checked_file.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/util/hex.h"
#include "testing/log_capture.h"
#include "testing/loopback/session_fixture.h"
#include "testing/transfer/fake_session.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace quor::upload {
namespace {

using namespace std::chrono_literals;
using client_backend::AttachmentUploadRow;
using loopback::Fault;

// The initialiser runs before main, so the environment is registered before GoogleTest starts
// running tests. GoogleTest owns the object from then on, so it must not be deleted through this
// pointer.
const auto* const kPins = ::testing::AddGlobalTestEnvironment(
    new quorapphttp::TestPinsEnvironment({{"localhost", loopback::Leaf::kLocalhost}}));

// The plaintext size whose body is 1500000 bytes (12 sections).
constexpr int64_t kBigPlain = 1500000 - 12 * 16;

// An attachment as the tests know it. length and digest describe the sealed body, not the
// plaintext; plaintext and key are kept so that SealedBody can compute the expected body
// independently of the upload code.
struct Made {
  Bytes id;
  std::string path;
  std::string plaintext;
  int64_t length = 0;
  Bytes digest;
  Bytes key;
  std::shared_ptr<AttachmentUploadRow> row;
};

// Notices as the sink received them.
class Notices {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive every worker
  // that was given the sink.
  UploadNoticeSink Sink() {
    return [this](UploadNotice n) {
      std::function<void(const UploadNotice&)> hook;
      {
        std::lock_guard lock(mu_);
        list_.push_back(n);
        // The hook is copied under the lock but called after it is released, so a hook may use
        // this object without deadlock. It runs on the thread that delivers the notice and holds
        // that thread until it returns; tests use this to act at an exact point of an upload.
        hook = hook_;
      }
      cv_.notify_all();
      if (hook) hook(n);
    };
  }
  std::vector<UploadNotice> List() {
    std::lock_guard lock(mu_);
    return list_;
  }
  // "7", "9:69", "8", ... in order.
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (const UploadNotice& n : List()) {
      // A progress notice also shows its percentage, other notices just their code, so a whole
      // sequence compares as a list of short strings.
      out.push_back(n.EventCode == kUploadProgress
                        ? Sprintf("9:%d", n.Progress)
                        : std::to_string(n.EventCode));
    }
    return out;
  }
  // Waits (real time, bounded) until a notice with `code` has arrived.
  bool WaitFor(int code) {
    std::unique_lock lock(mu_);
    // The predicate scans the whole list, so a notice that arrived before the call counts too.
    // Call Clear() before waiting again for a code that an earlier part of the test has already
    // produced.
    return cv_.wait_for(lock, 30s, [&] {
      for (const UploadNotice& n : list_)
        if (n.EventCode == code) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    list_.clear();
  }
  void OnNotice(std::function<void(const UploadNotice&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UploadNotice> list_;
  std::function<void(const UploadNotice&)> hook_;
};

// The fixture joins a logged-in client and its store, the loopback server and a fake transporter
// session. Make() sets up an attachment on both sides; tests then either run a single step on
// their own thread with Step() or start workers, and compare the notices, the server's request
// log, the body it holds and the pending rows.
class UploadTest : public loopback::SessionServerTest {
 protected:
  void SetUp() override {
    SessionServerTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this check keeps the
    // rest from running on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(alice_->LogIn());
    session_ = std::make_shared<testing::FakeTransporterSession>(alice_->token());
    auto org = alice_->OrgEvents("team");
    ASSERT_TRUE(org);
    auto sent = alice_->Send("new-org", *org);
    ASSERT_TRUE(sent) << sent.error().Text();
    org_id_ = org->front().Footer.Hash;
    auto row = alice_->store().FindOrgRowByHash(org_id_);
    ASSERT_TRUE(row);
    // The hint is read from the stored row after the organisation was sent. Held() and the direct
    // AttachmentHeld() calls look attachments up by this hint, while registration uses org_id_.
    org_hint_ = (*row)->Server_hint;
    // The aliasing constructor with an empty owner makes a pointer that owns nothing: releasing it
    // does not delete the store, which belongs to alice_ and must outlive backend_ and the workers
    // using it.
    backend_ = std::shared_ptr<client_backend::ClientBackend>(std::shared_ptr<void>(),
                                                              &alice_->store());
    // The process id separates test programs running at the same time, the serial number separates
    // tests within one process.
    files_ = std::filesystem::temp_directory_path() /
             ("upload_test_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_));
    std::filesystem::create_directories(files_);
    quorattach::SetSectionLogging(false);
  }
  void TearDown() override {
    // Halt comes first so that workers in a delay or a request can end. The manager goes next,
    // before the base fixture takes down what the workers use and before their plaintext files are
    // removed.
    halt_.Close();
    manager_.reset();
    SessionServerTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(files_, ec);
  }

  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    // A xorshift generator whose low byte is taken at each step: the same size and seed give the
    // same bytes. The state must not start at zero, since it would then stay zero.
    uint32_t x = 2463534242u + seed;
    for (char& c : s) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }

  // A new attachment of `plain` plaintext bytes: file, attachment row, pending upload row
  // (queued at `start`), registered with the server.
  Made Make(int64_t plain, uint64_t start = 1, bool register_it = true) {
    Made m;
    // The running number names the file and seeds its content, so two attachments of one test
    // differ in both.
    const int n = ++made_;
    m.path = (files_ / ("plain_" + std::to_string(n))).string();
    m.plaintext = Pattern(static_cast<size_t>(plain), n);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened again for sealing.
    std::ofstream(m.path, std::ios::binary) << m.plaintext;
    util::SecretBytes key = quorattach::RandomKey();
    m.key = Bytes(key.view());
    auto file = quorattach::NewCheckedFile(m.path);
    EXPECT_TRUE(file);
    // One sealing pass supplies the length, digest and MAC that are stored and registered.
    // prepareAttachmentUpload later compares the file with this length and digest, so a test that
    // wants a mismatch changes the file after Make().
    auto a = quorattach::Analyse(**file, key);
    EXPECT_TRUE(a);
    EXPECT_TRUE((*file)->Close());
    m.length = a->CiphertextLength;
    m.digest = Bytes(reinterpret_cast<const char*>(a->CiphertextDigest.data()),
                     a->CiphertextDigest.size());
    m.id = Bytes(hasher::kSha256Size, '\0');
    randombytes_buf(m.id.data(), m.id.size());
    Store(m, a->CiphertextMAC, start);
    if (register_it) {
      auto r = server().RegisterAttachment(alice_->AccountHash(), org_id_, m.id, m.length, m.digest);
      EXPECT_TRUE(r) << r.error().Text();
    }
    return m;
  }
  // ASSERT macros need a function that returns void, so the stored row comes back through m.row.
  // The attachment and its upload row are written in one transaction.
  void Store(Made& m, BytesView mac, uint64_t start) {
    auto tx = alice_->store().StartWriteTransaction();
    ASSERT_TRUE(tx);
    client_backend::Attachments att(alice_->store());
    ASSERT_TRUE(att.StoreAttachment(**tx, m.id, 1, m.path, m.length, m.digest, mac, m.key));
    auto row = att.StoreAttachmentUpload(**tx, m.id, org_id_, start);
    ASSERT_TRUE(row);
    m.row = *row;
    ASSERT_TRUE((*tx)->Close());
  }

  bool Pending(BytesView id) {
    auto rows = client_backend::Attachments(alice_->store()).EnumerateAttachmentUploadQueueRows();
    EXPECT_TRUE(rows);
    for (auto& r : *rows)
      if (r->Id == id) return true;
    return false;
  }
  // Requests for files/ seen by the server, as "HEAD" / "PUT <Content-Range>".
  std::vector<std::string> FileRequests() {
    // The log covers the whole life of the test's server. A test that makes several uploads notes
    // the size beforehand and compares just the entries after it.
    std::vector<std::string> out;
    for (const auto& r : server().Log()) {
      if (!r.target.starts_with("/quor/api/1.0/files/")) continue;
      std::string line = r.method;
      for (const auto& [k, v] : r.headers)
        if (k == "Content-Range") line += " " + v;
      out.push_back(line);
    }
    return out;
  }
  std::string Held(const Made& m) {
    auto h = server().AttachmentHeld(org_hint_, m.id);
    // The marker tells an attachment the server does not know from one for which it holds no bytes
    // yet.
    return h ? h->held : std::string("<none>");
  }

  // One step for `m`.
  StepOutcome Step(const Made& m) {
    // The file is checked anew for each step, and the step runs on the calling thread. If the
    // check fails, the test is marked failed and a default outcome (no delay, no error) is
    // returned.
    auto prepared = prepareAttachmentUpload(*backend_, *m.row);
    EXPECT_TRUE(prepared) << prepared.error().Text();
    if (!prepared) return {};
    return processAttachmentUpload("uploadWorker-001", *m.row, *prepared, halt_.Token(), *backend_,
                                   *session_, notices_.Sink());
  }

  // The halt token is a parameter so that a test can end one run with a signal of its own and
  // start another; halt_ cannot be used for that because TearDown and later runs rely on it.
  void StartManager(std::stop_token halt) {
    auto m = StartUploadManager(halt, backend_, session_, clock_, notices_.Sink());
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
  }

  // Waits (real time, bounded) until `pred`.
  static bool Eventually(const std::function<bool()>& pred) {
    return testing::Eventually(pred, std::chrono::seconds(30));
  }

  inline static int serial_ = 0;
  int made_ = 0;
  std::filesystem::path files_;
  Bytes org_id_;
  Bytes org_hint_;
  std::shared_ptr<client_backend::ClientBackend> backend_;
  std::shared_ptr<testing::FakeTransporterSession> session_;
  Notices notices_;
  std::unique_ptr<UploadManager> manager_;
};

// ---- the step ----

struct StepCase {
  // One row of the step table: what to script before the step and what to find after it.
  const char* name;
  bool big;  // 1500000 bytes of body (3 chunks), else one short chunk
  std::function<void(UploadTest&, loopback::LoopbackServer&, testing::FakeTransporterSession&)>
      script;
  Delay delay;
  std::string error;  // a part of the error text; "" for none
  std::vector<std::string> notices;
  std::vector<std::string> requests;  // empty: not checked
  // Whether the upload row is still in the queue after the step. It is separate from the error:
  // "PUT 200 on the last" ends with ALREADY UPLOADED and yet keeps its row, while 201 on the last
  // chunk and a 409 "complete" remove it.
  bool pending = true;
};

Fault Answer(int status, loopback::HeaderList headers = {}, std::string body = {}) {
  return Fault::Answer(status, std::move(headers), std::move(body));
}

TEST_F(UploadTest, StepTable) {
  using S = loopback::LoopbackServer;
  using F = testing::FakeTransporterSession;
  // The fault is captured by value because the script runs long after this call has returned. A
  // request without a scripted fault is answered by the server itself.
  auto head = [](Fault f) {
    return [f](UploadTest&, S& s, F&) { s.AddFault("HEAD", "files/*/*", f); };
  };
  auto put = [](Fault f) {
    return [f](UploadTest&, S& s, F&) { s.AddFault("PUT", "files/*/*", f); };
  };
  auto none = [](UploadTest&, S&, F&) {};
  const std::string kAlready = "ALREADY UPLOADED";
  const std::vector<StepCase> cases = {
      // HEAD
      {"HEAD 204", true, none, 0s, "", {"7"}, {"HEAD", "PUT bytes 0-524351/1500000"}},
      {"HEAD 206", true,
       [](UploadTest&, S& s, F&) {
         // The server really holds nothing here; the 206 merely claims the first chunk. The PUT
         // that follows is therefore scripted as well. Its last byte is 1048703, and 1048703 * 100
         // / 1500000 gives the 69 in the notice.
         s.AddFault("HEAD", "files/*/*",
                    Answer(206, {{"Content-Length", "524352"},
                                 {"Content-Range", "bytes 0-524351/1500000"}}));
         s.AddFault("PUT", "files/*/*", Answer(200));
       },
       0s, "", {"9:69"}, {"HEAD", "PUT bytes 524352-1048703/1500000"}},
      {"HEAD 200 with length", true, head(Answer(200, {{"Content-Length", "1500000"}})), 0s, "",
       {"7"}, {"HEAD", "PUT bytes 0-524351/1500000"}},
      {"HEAD 200 without length", true, head(Answer(200)), 0s,
       "failed: invalid or missing Content-Length", {}, {"HEAD"}},
      {"HEAD 206 bad range", true,
       head(Answer(206, {{"Content-Length", "10"}, {"Content-Range", "bytes 0-9"}})), 0s,
       "failed: invalid or missing Content-Range", {}, {"HEAD"}},
      // A holding that ends at or past the body's end (up to the largest 64-bit number)
      // names no place to resume at.
      {"HEAD 206 to the largest number", true,
       head(Answer(206, {{"Content-Length", "524352"},
                         {"Content-Range", "bytes 0-9223372036854775807/1500000"}})),
       0s, "invalid Content-Range bytes 0-9223372036854775807/1500000 for a body of 1500000",
       {}, {"HEAD"}},
      {"HEAD 206 past the end", true,
       head(Answer(206, {{"Content-Length", "10"}, {"Content-Range", "bytes 0-1500000/1500000"}})),
       0s, "invalid Content-Range bytes 0-1500000/1500000", {}, {"HEAD"}},
      {"HEAD 206 ending before it starts", true,
       head(Answer(206, {{"Content-Length", "10"}, {"Content-Range", "bytes 9-3/1500000"}})),
       0s, "invalid Content-Range bytes 9-3/1500000", {}, {"HEAD"}},
      {"HEAD 503", true, head(Answer(503)), 10s, "", {}, {"HEAD"}},
      {"HEAD 503 Retry-After 120", true, head(Answer(503, {{"Retry-After", "120"}})), 120s, "", {},
       {"HEAD"}},
      {"HEAD 503 Retry-After -5", true, head(Answer(503, {{"Retry-After", "-5"}})), 10s, "", {},
       {"HEAD"}},
      {"HEAD 503 Retry-After past a day", true,
       head(Answer(503, {{"Retry-After", "9223372036854775807"}})), 86400s, "", {}, {"HEAD"}},
      {"HEAD 418", true, head(Answer(418)), 0s, "Unhandled httpResponse: (418)", {}, {"HEAD"}},
      // The client sends a request again once when a kept-alive connection drops.
      {"HEAD dropped", true, head(Fault::Drop().Times(2)), 10s, "", {}, {"HEAD", "HEAD"}},
      // PUT
      {"PUT 201 on the last", false, none, 0s, kAlready, {"7"}, {}, false},
      {"PUT 200 on the last", false, put(Answer(200)), 0s, kAlready, {"7"}, {}, true},
      {"PUT 409 complete on the first", true, put(Answer(409, {}, "complete")), 0s, kAlready,
       {"7"}, {}, false},
      {"PUT 409 invalid session", true, put(Answer(409, {}, "invalid session")), 10s, "", {"7"}, {}},
      {"PUT 409 invalid session with line end", true, put(Answer(409, {}, "invalid session\n")),
       0s, "unknown conflict: invalid session\n", {"7"}, {}},
      {"PUT 409 start=", true, put(Answer(409, {}, "start=1048704")), 0s, "", {"7"}, {}},
      {"PUT 409 start=x", true, put(Answer(409, {}, "start=x")), 0s, "unparsable 'start=x'",
       {"7"}, {}},
      {"PUT 409 rejected", true, put(Answer(409, {}, "rejected: digest mismatch")), 0s,
       "rejected: rejected: digest mismatch", {"7"}, {}},
      {"PUT 400", true, put(Answer(400)), 0s, "Bad Request (400)", {"7"}, {}},
      {"PUT 404", true, put(Answer(404)), 0s, "Not Found (404): ", {"7"}, {}},
      {"PUT 302", true, put(Answer(302)), 0s, "Not implemented: response: (302) 302 Found", {"7"}, {}},
      {"PUT dropped", true, put(Fault::Drop().Times(2)), 10s, "", {"7"}, {}},
      // the session
      {"no token", true, [](UploadTest&, S&, F& f) { f.NoToken(); }, 3s, "", {}, {}},
      {"authentication fails", true,
       [](UploadTest&, S&, F& f) { f.FailAuthenticate(Error::New("proof refused")); }, 3s, "", {},
       {}},
      {"session gave up", true,
       [](UploadTest&, S&, F& f) { f.FailNextWait(Error::New("This device is deauthorized")); },
       0s, "WaitForSession sent This device is deauthorized", {}, {}},
  };
  // Each case gets a fresh attachment and exactly one step, so a row left pending or a body partly
  // held by one case cannot affect the next.
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault that an earlier case did not use up would otherwise answer a request of this one.
    server().ClearFaults();
    // 1000 plaintext bytes seal to 1016, a single chunk that is both first and last. The big body
    // needs three chunks, so its first PUT cannot finish it.
    Made m = Make(c.big ? kBigPlain : 1000);
    const size_t before = FileRequests().size();
    notices_.Clear();
    c.script(*this, server(), *session_);
    StepOutcome out = Step(m);
    EXPECT_EQ(out.delay, c.delay);
    if (c.error.empty()) {
      EXPECT_FALSE(out.err) << out.err->Text();
    } else if (c.error == kAlready) {
      ASSERT_TRUE(out.err);
      // The finished state is recognised by comparing the error itself, not its text, just as
      // callers must do.
      EXPECT_EQ(*out.err, alreadyUploaded());
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_NE(out.err->Text().find(c.error), std::string::npos) << out.err->Text();
    }
    // The chunk is announced before it is sent, so PUT cases show "7" even when the PUT fails,
    // while a failed HEAD or session leaves the list empty. No case expects 8 or 10: a step
    // reports failure and completion through its outcome.
    EXPECT_EQ(notices_.Codes(), c.notices);
    std::vector<std::string> requests = FileRequests();
    requests.erase(requests.begin(), requests.begin() + before);
    // An empty request list normally means "not checked". For the session cases it is compared all
    // the same, because there it states that no request may go out without a usable session.
    const bool session_case = c.delay == 3s || c.error.starts_with("WaitForSession");
    if (!c.requests.empty() || session_case) {
      EXPECT_EQ(requests, c.requests);
    }
    EXPECT_EQ(Pending(m.id), c.pending);
  }
  // The HEAD failures name the organisation's hint and the attachment.
  server().ClearFaults();
  Made m = Make(kBigPlain);
  server().AddFault("HEAD", "files/*/*", Answer(200));
  StepOutcome out = Step(m);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Text(), Sprintf("checkServerWithHEAD(%s, %s) failed: invalid or missing "
                                     "Content-Length",
                                     util::HexLower(org_hint_).c_str(),
                                     util::HexLower(m.id).c_str()));
}

// ---- whole uploads through the workers ----

// The body of `plaintext` sealed section by section with libsodium's detached secret box.
std::string SealedBody(const std::string& plaintext, const Bytes& key) {
  // This computes the body without the code under test, so both would have to be wrong in the same
  // way to agree. Each section is a 16-byte MAC followed by its ciphertext; an empty plaintext
  // gives an empty body.
  std::string out;
  const size_t section = 131072;
  for (size_t i = 0, at = 0; at < plaintext.size(); ++i, at += section) {
    // The last section is usually short: for kBigPlain, eleven sections of 131072 leave 58016
    // bytes for the twelfth.
    const size_t n = std::min(section, plaintext.size() - at);
    unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
    // The index as a zig-zag varint: 2 * i, 7 bits per byte.
    uint64_t v = 2 * i;
    size_t k = 0;
    do {
      // The low seven bits go first, and the top bit is set when more follow. Section 11 gives the
      // single byte 0x16; section 64 would give 128, stored as 0x80 0x01. The do-while still
      // handles index 0, whose nonce stays all zero.
      nonce[k] = static_cast<unsigned char>(v & 0x7f);
      v >>= 7;
      if (v) nonce[k] |= 0x80;
      ++k;
    } while (v);
    std::string mac(crypto_secretbox_MACBYTES, '\0'), ct(n, '\0');
    crypto_secretbox_detached(reinterpret_cast<unsigned char*>(ct.data()),
                              reinterpret_cast<unsigned char*>(mac.data()),
                              reinterpret_cast<const unsigned char*>(plaintext.data() + at), n,
                              nonce, reinterpret_cast<const unsigned char*>(key.data()));
    out += mac + ct;
  }
  return out;
}

TEST_F(UploadTest, WholeUploadNoticesNeverReachHundred) {
  Made m = Make(kBigPlain);
  ASSERT_EQ(m.length, 1500000);
  StartManager(halt_.Token());
  ASSERT_TRUE(notices_.WaitFor(kUploadComplete));
  // The first chunk is announced as the start, without a percentage. The other two end at bytes
  // 1048703 and 1499999, and integer division gives 69 and 99. The percentage is taken from the
  // last byte's index, which is always below the length, so it cannot reach 100.
  EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"7", "9:69", "9:99", "10"}));
  auto held = server().AttachmentHeld(org_hint_, m.id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->complete);
  EXPECT_EQ(held->held, SealedBody(m.plaintext, m.key));
  EXPECT_FALSE(Pending(m.id));
}

TEST_F(UploadTest, ResumesWhereTheServerHoldsAfterARestart) {
  Made m = Make(kBigPlain);
  // The first PUT is served, the second dropped.
  server().AddFault("PUT", "files/*/*", Fault::Delay(0ms));
  // The client repeats a request once when its connection drops, so both tries must be dropped.
  // With a single drop the repeat would succeed and the 10 s delay would not occur.
  server().AddFault("PUT", "files/*/*", Fault::Drop().Times(2));
  {
    // The first run has its own signal, leaving halt_ open for the second run. Nothing advances
    // the manual clock, so the worker is still in its delay when this signal closes.
    Signal halt;
    StartManager(halt.Token());
    ASSERT_TRUE(clock_->AwaitWaits(1));  // the 10 s after the dropped PUT
    EXPECT_EQ(clock_->Waits().back(), 10s);
    halt.Close();
    manager_.reset();
  }
  EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"7", "9:69"}));
  EXPECT_TRUE(Pending(m.id));
  // The server keeps 200000 bytes: the next chunk starts inside section 1.
  server().CutAttachmentHeld(org_hint_, m.id, 200000);
  notices_.Clear();
  StartManager(halt_.Token());
  ASSERT_TRUE(notices_.WaitFor(kUploadComplete));
  // The index of the resumed chunk's last byte, 724351, which makes the percentage 48. The first
  // notice of the second run is progress and not a start, because the upload does not begin at
  // byte 0.
  const int64_t c1 = 200000 + 524352 - 1;
  EXPECT_EQ(notices_.Codes().front(), Sprintf("9:%d", static_cast<int>(c1 * 100 / 1500000)));
  auto held = server().AttachmentHeld(org_hint_, m.id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->complete);
  EXPECT_EQ(held->held, SealedBody(m.plaintext, m.key));
  EXPECT_EQ(hasher::Sha256(held->held),
            hasher::Sha256(SealedBody(m.plaintext, m.key)));
  std::vector<std::string> requests = FileRequests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "PUT bytes 200000-724351/1500000"),
            requests.end());
  EXPECT_FALSE(Pending(m.id));
}

TEST_F(UploadTest, QueueCapacityAndOrderBeforeAnyWorkerStarts) {
  // The two sizes cover an empty queue and the smallest row count that needs more than the minimum
  // capacity.
  for (size_t rows : {size_t{0}, size_t{1024}}) {
    SCOPED_TRACE(rows);
    std::vector<uint64_t> starts;
    {
      auto tx = alice_->store().StartWriteTransaction();
      ASSERT_TRUE(tx);
      client_backend::Attachments att(alice_->store());
      for (size_t i = 0; i < rows; ++i) {
        // 7919 and 100000 have no common factor, so the values do not repeat within 1024 rows.
        // They wrap around: i = 12 gives 95029 and i = 13 gives 2948.
        const uint64_t start = 1 + (i * 7919) % 100000;  // distinct, out of order
        starts.push_back(start);
        ASSERT_TRUE(att.StoreAttachmentUpload(**tx, Sprintf("row-%zu", i), org_id_, start));
      }
      ASSERT_TRUE((*tx)->Close());
    }
    std::sort(starts.begin(), starts.end());
    testing::LogCapture log;
    Signal halt;
    halt.Close();  // the workers end before they take anything
    StartManager(halt.Token());
    // After the join no worker can touch the channel, so its content can be read and counted here
    // without a race.
    manager_->Join();
    auto& chan = *manager_->Chan();
    std::vector<uint64_t> queued;
    while (auto row = chan.TryReceive()) queued.push_back((*row)->Start_time);
    EXPECT_EQ(queued, starts);
    // The capacity is the larger of 1024 and one more than the loaded rows: 1024 for no rows, 1025
    // for 1024 rows. Loading happens before a worker receives, so the existing rows must fit
    // without blocking.
    const size_t capacity = rows < 1024 ? 1024 : rows + 1;
    size_t sent = 0;
    // The channel has just been drained, so the number of sends accepted before the first refusal
    // is its capacity.
    for (;; ++sent) {
      auto row = std::make_shared<AttachmentUploadRow>();
      if (chan.TrySend(row) != SendStatus::kSent) break;
    }
    EXPECT_EQ(sent, capacity);
    const auto lines = log.Lines();
    // Gives the index of the first log line containing the text, or the number of lines if there
    // is none; "less than lines.size()" below therefore means the line was found.
    auto at = [&](const std::string& text) {
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
      return lines.size();
    };
    EXPECT_LT(at(Sprintf("StartUploadManager: channel capacity = %zu, workers = 3", capacity)),
              lines.size());
    EXPECT_LT(at(Sprintf("StartUploadManager: loading %zu existing upload requests", rows)),
              at("uploadWorker-001: starts"));
    EXPECT_TRUE(notices_.List().empty());
    manager_.reset();
    // The rows of this round stay pending; mark them so the next round starts empty.
    client_backend::Attachments att(alice_->store());
    for (size_t i = 0; i < rows; ++i) ASSERT_TRUE(att.MarkAttachmentUploadComplete(Sprintf("row-%zu", i)));
  }
}

// A worker of our own, for tests that need its queue and canceler before it starts.
class OneWorker {
 public:
  OneWorker(UploadTest* t, std::stop_token halt, client_backend::ClientBackend& backend,
            transport::TransporterSession& session, Clock& clock, UploadNoticeSink sink)
      : sink_(std::move(sink)) {
    // The thread starts in the constructor body, when rows, canceler and sink_ are already built.
    // It reaches them through this, so the object must stay in place until the thread is joined.
    // The backend, session and clock are held by reference and must outlive it too.
    thread_ = std::thread(
        [=, this, &backend, &session, &clock] {
          uploadWorker(1, halt, backend, session, clock, sink_, rows, *canceler);
        });
    (void)t;
  }
  ~OneWorker() { Join(); }
  void Join() {
    // The tests close the halt signal before joining, since that is what ends a worker still
    // waiting for a row. The joinable check lets the destructor run after an explicit Join().
    if (thread_.joinable()) thread_.join();
  }
  Channel<std::shared_ptr<AttachmentUploadRow>> rows{16};
  std::shared_ptr<cancel::Canceler> canceler = cancel::NewCanceler();

 private:
  UploadNoticeSink sink_;
  std::thread thread_;
};

TEST_F(UploadTest, CancelBeforeTheTakeBetweenChunksAndDuringAWait) {
  {
    SCOPED_TRACE("before the take");
    Signal halt;
    Made m = Make(kBigPlain);
    OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
    // The cancel is placed before the row is queued, so the worker finds it on taking the row: a
    // single cancel notice, no start and no request.
    w.canceler->Cancel(m.id);
    w.rows.Send(m.row);
    ASSERT_TRUE(notices_.WaitFor(kUploadCancel));
    halt.Close();
    w.Join();
    EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"18"}));
    EXPECT_TRUE(FileRequests().empty());
  }
  {
    SCOPED_TRACE("between chunks");
    notices_.Clear();
    Signal halt;
    Made m = Make(kBigPlain);
    OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
    notices_.OnNotice([&](const UploadNotice& n) {
      // The hook runs on the worker's thread between the announcement and the PUT. The chunk under
      // way is still sent; the cancel takes effect before the next HEAD, which is why exactly one
      // HEAD and one PUT are expected.
      if (n.EventCode == kUploadStart) w.canceler->Cancel(m.id);
    });
    const size_t before = FileRequests().size();
    w.rows.Send(m.row);
    ASSERT_TRUE(notices_.WaitFor(kUploadCancel));
    // The hook refers to w and m of this block and must be gone before they are.
    notices_.OnNotice(nullptr);
    halt.Close();
    w.Join();
    EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"7", "18"}));
    auto requests = FileRequests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()),
              (std::vector<std::string>{"HEAD", "PUT bytes 0-524351/1500000"}));
    EXPECT_TRUE(Pending(m.id));  // the cancel operation removes it, not the worker
  }
  {
    SCOPED_TRACE("during a 30 s wait");
    notices_.Clear();
    Signal halt;
    Made m = Make(kBigPlain);
    server().AddFault("HEAD", "files/*/*", Answer(503, {{"Retry-After", "30"}}));
    // The clock keeps its list of waits across the blocks of a test, so the number so far is noted
    // before the worker can add its own.
    const size_t waits = clock_->Waits().size();
    OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
    const size_t before = FileRequests().size();
    w.rows.Send(m.row);
    ASSERT_TRUE(clock_->AwaitWaits(waits + 1));
    EXPECT_EQ(clock_->Waits().back(), 30s);
    // A cancel does not cut a delay short. The worker sees it when the 30 s have passed on the
    // manual clock, so no notice may appear before Advance().
    w.canceler->Cancel(m.id);
    std::this_thread::sleep_for(50ms);  // a worker that does not wait would show itself here
    EXPECT_TRUE(notices_.List().empty());
    clock_->Advance(30s);
    ASSERT_TRUE(notices_.WaitFor(kUploadCancel));
    halt.Close();
    w.Join();
    EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"18"}));
    EXPECT_EQ(FileRequests().size() - before, 1u);  // the one HEAD
  }
}

TEST_F(UploadTest, HaltEndsEveryWaitWithoutNotice) {
  {
    SCOPED_TRACE("waiting for a row");
    Signal halt;
    OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
    halt.Close();
    w.Join();
  }
  {
    SCOPED_TRACE("during a delay");
    Signal halt;
    Made m = Make(kBigPlain);
    server().AddFault("HEAD", "files/*/*", Answer(503, {{"Retry-After", "30"}}));
    const size_t waits = clock_->Waits().size();
    OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
    w.rows.Send(m.row);
    // Once the worker is in its delay, the clock is left standing, so the join below can succeed
    // only if the halt ends the wait.
    ASSERT_TRUE(clock_->AwaitWaits(waits + 1));
    halt.Close();
    w.Join();
    EXPECT_TRUE(Pending(m.id));
  }
  {
    SCOPED_TRACE("during a stalled PUT");
    Signal halt;
    Made m = Make(kBigPlain);
    server().AddFault("PUT", "files/*/*", Fault::Stall());
    OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
    w.rows.Send(m.row);
    // Waiting for the PUT in the server's log makes sure that the halt meets a request in flight
    // and not the time before it.
    ASSERT_TRUE(Eventually([&] {
      auto r = FileRequests();
      return !r.empty() && r.back().starts_with("PUT");
    }));
    const auto t0 = std::chrono::steady_clock::now();
    halt.Close();
    w.Join();
    // The server never answers the stalled request, so a quick end shows that the halt cut it. The
    // bound is generous to allow for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"7"}));
    EXPECT_TRUE(Pending(m.id));
  }
}

TEST_F(UploadTest, AFailedRowWaitsForTheNextRunAndAFinishedOneForgetsItsCancel) {
  Made m = Make(kBigPlain);
  // The fault answers one HEAD. The second run therefore meets an ordinary server and can finish
  // the same row.
  server().AddFault("HEAD", "files/*/*", Answer(418));
  {
    Signal halt;
    StartManager(halt.Token());
    ASSERT_TRUE(notices_.WaitFor(kUploadError));
    // Real time for the workers to take the row again, should a failed row find its way back into
    // the queue.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FileRequests().size(), 1u);  // no request for it in the rest of the run
    halt.Close();
    manager_.reset();
  }
  EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"8"}));
  EXPECT_TRUE(Pending(m.id));
  notices_.Clear();
  Signal halt;
  StartManager(halt.Token());
  ASSERT_TRUE(notices_.WaitFor(kUploadComplete));
  EXPECT_FALSE(Pending(m.id));
  halt.Close();
  manager_->Join();  // the worker has left the row
  // The finished row's registration is gone: a cancel of it waits for a take that never
  // comes (it becomes cancel pending).
  manager_->Canceler()->Cancel(m.id);
  EXPECT_EQ(manager_->Canceler()->AddAttachment(m.id).second, cancel::AddResult::kAlreadyCancelled);
}

TEST_F(UploadTest, AChangedFileIsNeverSent) {
  struct Change {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Change> changes = {
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"rewritten at the same length",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Opening for both reading and writing keeps the old content, so the size stays the same.
         // Byte 5000 lies in section 0, part of the first chunk: in the second scenario the later
         // chunks do not contain the change, and the file's stamp has to reveal it.
         f.seekp(5000);
         f.put('\x5a');
         f.put('\xa5');
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("after registration");
      notices_.Clear();
      Made m = Make(kBigPlain);
      c.change(m.path);
      const size_t before = FileRequests().size();
      Signal halt;
      OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
      // The change precedes the worker's check of the file, so the row fails there, before any
      // HEAD.
      w.rows.Send(m.row);
      ASSERT_TRUE(notices_.WaitFor(kUploadError));
      halt.Close();
      w.Join();
      auto list = notices_.List();
      ASSERT_EQ(list.size(), 1u);
      ASSERT_TRUE(list[0].Err);
      EXPECT_NE(list[0].Err->Text().find("attachment file changed since it was registered: " +
                                         m.path),
                std::string::npos)
          << list[0].Err->Text();
      EXPECT_EQ(FileRequests().size(), before);
    }
    {
      SCOPED_TRACE("after the first PUT");
      notices_.Clear();
      Made m = Make(kBigPlain);
      const size_t before = FileRequests().size();
      Signal halt;
      OneWorker w(this, halt.Token(), *backend_, *session_, *clock_, notices_.Sink());
      notices_.OnNotice([&](const UploadNotice& n) {
        if (n.EventCode == kUploadStart) {
          // At this point the first chunk has been sealed and its file closed, but not yet sent.
          // The rewrite keeps the size, so the modification time must differ from the recorded
          // one; the pause allows for a file system with coarse time stamps.
          std::this_thread::sleep_for(20ms);  // a later modification time
          c.change(m.path);
        }
      });
      w.rows.Send(m.row);
      ASSERT_TRUE(notices_.WaitFor(kUploadError));
      notices_.OnNotice(nullptr);
      halt.Close();
      w.Join();
      EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"7", "8"}));
      auto requests = FileRequests();
      // The first chunk was sealed from the registered content and may go out. The next step still
      // asks where to resume, then fails on opening the changed file, so there is a second HEAD
      // but no second PUT.
      EXPECT_EQ(std::vector<std::string>(requests.begin() + before, requests.end()),
                (std::vector<std::string>{"HEAD", "PUT bytes 0-524351/1500000", "HEAD"}));
      EXPECT_EQ(Held(m).size(), 524352u);
    }
  }
}

TEST_F(UploadTest, AnEmptyBodySendsNothing) {
  // Built by hand, without registering it with the server: a body of length 0 needs no request, so
  // the row completes from the local store alone, with no start notice.
  Made m;
  m.id = Bytes(32, '\x07');
  m.path = (files_ / "empty").string();
  std::ofstream(m.path, std::ios::binary).flush();
  util::SecretBytes key = quorattach::RandomKey();
  m.key = Bytes(key.view());
  m.length = 0;
  Store(m, {}, 1);
  StartManager(halt_.Token());
  ASSERT_TRUE(notices_.WaitFor(kUploadComplete));
  EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"10"}));
  EXPECT_TRUE(FileRequests().empty());
  EXPECT_FALSE(Pending(m.id));
}

// The whole road on the real transporter: its own session and device proof, then three
// chunks; the server ends holding the registered digest.
TEST_F(UploadTest, EndToEndOnTheRealTransporter) {
  Made m = Make(kBigPlain);
  {
    Signal halt;
    std::shared_ptr<transport::Transporter> transporter =
        transport::Transporter::New(halt.Token(), clock_);
    // The factory is set before the manager starts, because the workers' first step already needs
    // an authenticated device.
    transporter->SetAuthenticationFactory(Factory());
    auto m2 = StartUploadManager(halt.Token(), backend_, transporter, clock_, notices_.Sink());
    ASSERT_TRUE(m2);
    ASSERT_TRUE(notices_.WaitFor(kUploadComplete));
    halt.Close();
    (*m2)->Join();
    // The workers use the transporter, so the manager is joined and destroyed before the
    // transporter is released. The thread count below relies on both being finished.
    m2->reset();
    transporter.reset();
  }
  size_t workers_left = 0;
  // Linux lists each thread of the process here, with its name in comm. Names are cut to 15
  // characters, which is one less than "uploadWorker-001" has, so only the 12-character prefix is
  // compared.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::ifstream(task.path() / "comm") >> comm;
    workers_left += comm.starts_with("uploadWorker") ? 1 : 0;
  }
  EXPECT_EQ(workers_left, 0u);
  EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"7", "9:69", "9:99", "10"}));
  auto held = server().AttachmentHeld(org_hint_, m.id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->complete);
  const auto d = hasher::Sha256(held->held);
  // The registered digest covers the sealed body, so hashing what the server holds checks the
  // content and order of all three chunks at once.
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(d.data()), d.size()), m.digest);
  EXPECT_FALSE(Pending(m.id));
  EXPECT_TRUE(server().Violations().empty());
}

}  // namespace
}  // namespace quor::upload
