// The download step, the download workers and the transfer operations against the loopback
// server, on the manual clock, with the fake transporter session holding a live session.

#include "quorapp/app/attachments/transfer_ops.h"
#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/dispatch/dispatcher_internal.h"
#include "quorapp/dispatch/request_pool.h"
#include "quorapp/download/download_manager.h"
#include "quorapp/download/download_step.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/signal.h"
#include "quorlib/config/config.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/util/reader.h"
#include "testing/eventually.h"
#include "testing/loopback/session_fixture.h"
#include "testing/transfer/fake_session.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quor::download {
namespace {

using namespace std::chrono_literals;
using client_backend::AttachmentDownloadRow;
using client_backend::AttachmentRow;
using loopback::Fault;

// Checks attachment downloads at three levels (one step, a manager with its workers, the request
// operations) by what they leave behind: the decrypted file, the stored rows, the notices and the
// Range headers the server logged. Make puts an attachment in the store and on the server, Step
// runs one step on it, and Run repeats steps until an error or a delay. Special replies are queued
// as faults before the request that is to meet them. The test environment is registered during
// static initialization, so the pins for localhost are set up before the first test; gtest owns
// and deletes it.
const auto* const kPins = ::testing::AddGlobalTestEnvironment(
    new quorapphttp::TestPinsEnvironment({{"localhost", loopback::Leaf::kLocalhost}}));

// The sender's view of one attachment, kept so that a test can compare the result with it or cut
// scripted replies out of `body`. `row` is the download row as first stored; the file path
// recorded by a step is read from the store with Row() instead.
struct Made {
  Bytes id;
  std::string plaintext;
  Bytes body;
  Bytes key;
  std::shared_ptr<AttachmentDownloadRow> row;
};

// Collects notices from the test thread and from workers alike, so each access to the list takes
// the mutex.
class Notices {
 public:
  // The returned function captures `this`, so this object must outlive whatever holds the sink.
  NoticeSink Sink() {
    return [this](DownloadNotice n) {
      {
        std::lock_guard lock(mu_);
        list_.push_back(std::move(n));
      }
      // Notified after the lock is released, so that a woken waiter does not at once block on the
      // mutex.
      cv_.notify_all();
    };
  }
  // "11", "13:99", "14", ... in order.
  std::vector<std::string> Codes() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const DownloadNotice& n : list_) {
      out.push_back(n.code == kNoticeDownloadProgress ? Sprintf("13:%d", n.progress)
                                                      : std::to_string(n.code));
    }
    return out;
  }
  // Looks through the whole list, so a notice that came before the call counts too. To wait for a
  // new one, call Clear first. Returns false after 30 seconds of real time; the manual clock plays
  // no part here.
  bool WaitFor(uint16_t code) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const DownloadNotice& n : list_)
        if (n.code == code) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    list_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DownloadNotice> list_;
};

// Seals `plain` as a sender would. Each section of up to 131072 bytes grows by 16, so 600000 bytes
// in five sections give a body of 600080. The same plaintext and key give the same body again,
// which is what lets a completion check seal the file anew and compare digests.
Bytes Seal(const std::string& plain, const util::SecretBytes& key) {
  auto src = std::make_unique<quorattach::MemorySource>(plain);
  auto reader =
      quorattach::NewEncryptingReader(std::move(src), key, quorattach::RunningMAC::kWithout);
  EXPECT_TRUE(reader);
  Bytes out;
  EXPECT_TRUE(util::ReadAll(**reader, out));
  return out;
}

// The fixture for steps and workers: a logged-in account with an organisation, a channel and a
// message that the attachments hang on. `halt_` and `clock_` come from the base fixture.
class DownloadTest : public loopback::SessionServerTest {
 protected:
  void SetUp() override {
    SessionServerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before `alice_` is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(alice_->LogIn());
    session_ = std::make_shared<testing::FakeTransporterSession>(alice_->token());
    auto org = alice_->OrgEvents("team");
    ASSERT_TRUE(org);
    // Organisation, channel and message are sent in this order because each later event is
    // addressed with the hashes of the ones before it.
    auto sent = alice_->Send("new-org", *org);
    ASSERT_TRUE(sent) << sent.error().Text();
    org_id_ = org->front().Footer.Hash;
    auto channel = alice_->ChannelEvents(org_id_, {});
    ASSERT_TRUE(channel) << channel.error().Text();
    auto made = alice_->Send("new-channel", *channel, org_id_);
    ASSERT_TRUE(made) << made.error().Text();
    channel_id_ = channel->front().Footer.Hash;
    auto m = alice_->TextMessage(channel_id_, "files");
    ASSERT_TRUE(m);
    events::EventBucket one{*m};
    auto posted = alice_->Send("send-message", one, org_id_, channel_id_);
    ASSERT_TRUE(posted) << posted.error().Text();
    // The hash is taken from the bucket that was sent, not from `m`, which is a separate copy.
    message_id_ = one[0].Footer.Hash;
    // An aliasing pointer with an empty owner: it points at the fixture's store but does not keep
    // it alive. Whatever holds `backend_` must therefore be done with it before the base TearDown.
    backend_ =
        std::shared_ptr<client_backend::ClientBackend>(std::shared_ptr<void>(), &alice_->store());
    // The process id and the serial keep directories of parallel runs and of successive tests
    // apart. The directory is not created here, so the tests also cover a missing one.
    dir_ = std::filesystem::temp_directory_path() /
           ("download_test_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_));
    config::Set("QuorLocalAttachmentDir", "", dir_.string());
    quorattach::SetSectionLogging(false);
  }
  void TearDown() override {
    // Order matters: the halt and the end of the manager come before the base TearDown, because
    // the manager reaches the store through a pointer that does not own it. The server's
    // violations are read while the server is still there.
    halt_.Close();
    manager_.reset();
    EXPECT_EQ(server().Violations(), std::vector<std::string>{});
    SessionServerTest::TearDown();
    std::error_code ec;
    // The overload with an error code does not throw when the directory was never made.
    std::filesystem::remove_all(dir_, ec);
  }

  // Repeatable pseudo-random bytes from a xorshift generator, different for each seed. Unlike a
  // constant fill, they make a section stored at the wrong offset show up in a comparison. The
  // state must not start at zero, since xorshift would then yield only zeros.
  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u + seed;
    for (char& c : s) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }

  // A peer's attachment of `plain` bytes carried by the fixture's message: its row in the
  // store (no path), its body published complete on the server, and a download row.
  Made Make(int64_t plain, bool publish = true, bool digest = true) {
    // With `publish` false the server does not learn of the attachment; with `digest` false the
    // row records no SHA-256, so there is nothing to compare the finished file with.
    Made m;
    // `made_` grows with each call, so two attachments of the same size in one test still differ
    // in content.
    m.plaintext = Pattern(static_cast<size_t>(plain), ++made_);
    util::SecretBytes key = quorattach::RandomKey();
    m.key = Bytes(key.view());
    m.body = Seal(m.plaintext, key);
    m.id = Bytes(32, '\0');
    randombytes_buf(m.id.data(), m.id.size());
    StoreRow(m, static_cast<int64_t>(m.body.size()), m.key,
             digest ? hasher::Sha256Bytes(m.body) : Bytes());
    if (publish) {
      auto r = server().PublishAttachment(alice_->AccountHash(), org_id_, m.id, m.body);
      EXPECT_TRUE(r) << r.error().Text();
    }
    return m;
  }
  // Returns void because the ASSERT macros need it. Length, key and digest are passed separately
  // from `m`, so that a test can store a row that does not fit any real body.
  void StoreRow(Made& m, int64_t length, BytesView key, BytesView digest) {
    // The attachment row and its download row are written in one transaction, which is closed
    // before a step or worker looks for them.
    auto tx = alice_->store().StartWriteTransaction();
    ASSERT_TRUE(tx);
    client_backend::Attachments att(alice_->store());
    ASSERT_TRUE(att.StoreAttachment(**tx, m.id, 1, "", length, digest, Bytes(32, 'm'), key));
    auto row = att.StoreAttachmentDownload(**tx, m.id, org_id_, channel_id_, message_id_, 1);
    ASSERT_TRUE(row);
    m.row = *row;
    ASSERT_TRUE((*tx)->Close());
  }

  // Reads the row anew each time, because the path of the decrypted copy is recorded in the store
  // during the first step.
  AttachmentRow Row(const Made& m) {
    auto r = alice_->store().FindAttachmentRowByHash(m.id);
    EXPECT_TRUE(r);
    return **r;
  }
  // Gives an empty string both for an empty file and for a missing one or a row without a path. A
  // test that must tell these apart has to look at the path or the file itself.
  std::string FileOf(const Made& m) {
    std::ifstream in(Row(m).Plaintext_file_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Tells whether the download is still queued in the store: the row stays after a failure or a
  // halt, and goes on completion or cancellation.
  bool Pending(BytesView id) {
    auto rows = client_backend::Attachments(alice_->store()).EnumerateAttachmentDownQueueRows();
    EXPECT_TRUE(rows);
    for (auto& r : *rows)
      if (r->Id == id) return true;
    return false;
  }
  // The Range of every files GET so far.
  std::vector<std::string> Ranges() {
    std::vector<std::string> out;
    for (const auto& r : server().Log()) {
      if (!r.target.starts_with("/quor/api/1.0/files/") || r.method != "GET") continue;
      for (const auto& [k, v] : r.headers)
        if (k == "Range") out.push_back(v);
    }
    return out;
  }

  // Passes the same `row` each time, since progress lies in the file and not in the row. Without a
  // digest of received sections, the completion check has to seal the file again.
  StepResult Step(const Made& m) {
    StepContext ctx{"downloadWorker-001", halt_.Token(), backend_, session_, notices_.Sink(),
                    nullptr};
    return processAttachmentDownload(ctx, *m.row);
  }
  // Steps until the download ends; the last result.
  StepResult Run(const Made& m, int limit = 40) {
    StepResult r;
    for (int i = 0; i < limit; ++i) {
      r = Step(m);
      if (r.err || r.delay.count() > 0) return r;
    }
    return r;
  }
  static std::string Text(const StepResult& r) { return r.err ? r.err->Text() : ""; }

  void Reply206(const Made& m, int64_t first, int64_t last, std::string body = "\x01") {
    // The default stands for the true slice of the body. An empty string could not serve as the
    // marker, because an empty reply body is a case one may want to script. The range in the
    // header is kept as given even when `body` has another length, which is how short and overlong
    // replies are made.
    if (body == "\x01") body = m.body.substr(first, last - first + 1);
    server().AddFault("GET", "files/*/*/*/*",
                      Fault::Answer(206,
                                    {{"Content-Range",
                                      Sprintf("bytes %lld-%lld/%zu", static_cast<long long>(first),
                                              static_cast<long long>(last), m.body.size())}},
                                    std::move(body)));
  }

  // Static, because gtest builds a new fixture object for each test and an ordinary member would
  // start at 0 every time.
  inline static int serial_ = 0;
  int made_ = 0;
  std::filesystem::path dir_;
  Bytes org_id_, channel_id_, message_id_;
  std::shared_ptr<client_backend::ClientBackend> backend_;
  std::shared_ptr<testing::FakeTransporterSession> session_;
  // Declared before `manager_` and so destroyed after it: workers may call the sink for as long as
  // the manager exists.
  Notices notices_;
  std::optional<DownloadManager> manager_;
};

// ---- round trip and chunking ----

TEST_F(DownloadTest, EverySizeArrivesByteIdenticalAndOwnerOnly) {
  // Sizes around the edges: nothing, one byte, a section less one, exact and plus one, exactly one
  // chunk (524288), exactly two (1048576), and 2097157, which is 16 sections and 5 bytes. The last
  // takes five GETs, the fifth for a sealed section of only 21 bytes.
  for (int64_t n : {0, 1, 131071, 131072, 131073, 524288, 1048576, 2097157}) {
    SCOPED_TRACE(n);
    Made m = Make(n);
    StepResult r = Run(m);
    EXPECT_TRUE(r.err && r.err->Is(alreadyDownloaded)) << Text(r);
    EXPECT_TRUE(FileOf(m) == m.plaintext);
    struct stat st;
    // ASSERT, because `st` holds nothing usable when stat fails.
    ASSERT_EQ(::stat(Row(m).Plaintext_file_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::path(Row(m).Plaintext_file_path)
                    .filename()
                    .string()
                    .starts_with("attachment_"));
    EXPECT_FALSE(Pending(m.id));
  }
}

TEST_F(DownloadTest, ChunksNoticesAndResume) {
  // 8 whole sections: two chunks, the second after 13 with 99; the last chunk ends it.
  Made m = Make(8 * 131072);
  EXPECT_EQ(Step(m).err, std::nullopt);
  EXPECT_TRUE(Step(m).err->Is(alreadyDownloaded));
  // No 14 here although the download is done: a step reports completion through its result, and
  // the notice appears only when workers run the steps.
  EXPECT_EQ(notices_.Codes(), (std::vector<std::string>{"11", "13:99"}));
  // Eight sealed sections are 8 * 131088 = 1048704 bytes, so two chunks of 524352 cover them
  // exactly.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes 0-524351", "bytes 524352-1048703"}));
  EXPECT_TRUE(FileOf(m) == m.plaintext);

  // A file of 300000 bytes resumes at the section boundary: 262176.
  Made r = Make(600000);
  StepResult first = Step(r);  // records the path, fetches four sections
  ASSERT_FALSE(first.err) << Text(first);
  std::filesystem::resize_file(Row(r).Plaintext_file_path, 300000);
  const size_t before = Ranges().size();
  // 300000 bytes hold two whole sections, so the step goes back to plaintext 262144, which is
  // ciphertext 2 * 131088 = 262176. The rest up to 600080 is shorter than a chunk, so this one
  // step finishes the file.
  EXPECT_TRUE(Step(r).err->Is(alreadyDownloaded));
  EXPECT_EQ(Ranges().at(before), "bytes 262176-600079");
  EXPECT_TRUE(FileOf(r) == r.plaintext);

  // A deleted file starts again at 0 and is recreated 0600.
  Made d = Make(200000);
  EXPECT_TRUE(Step(d).err->Is(alreadyDownloaded));
  std::filesystem::remove(Row(d).Plaintext_file_path);
  const size_t at = Ranges().size();
  // The row still names the removed path. The step takes the missing file as size 0 and fetches
  // everything again: 200000 bytes in two sections make 200032 of ciphertext.
  EXPECT_TRUE(Step(d).err->Is(alreadyDownloaded));
  EXPECT_EQ(Ranges().at(at), "bytes 0-200031");
  struct stat st;
  ASSERT_EQ(::stat(Row(d).Plaintext_file_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(FileOf(d) == d.plaintext);
}

TEST_F(DownloadTest, EmptyAttachmentSendsNothing) {
  // Not published, so the row alone must be enough to finish. There is no start notice either, but
  // the empty file is still made.
  Made m = Make(0, false);
  StepResult r = Step(m);
  EXPECT_TRUE(r.err && r.err->Is(alreadyDownloaded));
  EXPECT_TRUE(Ranges().empty());
  EXPECT_TRUE(notices_.Codes().empty());
  EXPECT_EQ(FileOf(m), "");
  EXPECT_FALSE(Pending(m.id));
}

// ---- replies ----

TEST_F(DownloadTest, ReplyTable) {
  const int64_t L = 3 * 131088;  // 3 whole sections
  // One reply and what a single step must make of it. `file` counts plaintext bytes, so one stored
  // section is 131072 and not 131088.
  struct Case {
    const char* name;
    std::function<void(Made&)> script;
    std::chrono::milliseconds delay;
    std::string error;  // part of the error text
    bool complete;      // the row left pending or not
    size_t file;        // bytes in the file after the step
  };
  // In the first rows, a start at ciphertext 131088 means plaintext 131072, which would leave a
  // hole in an empty file, and a start at 100 is inside a section. Of L - 100 bytes, two sections
  // (262176) are whole and the remaining 130988 are dropped. A body longer than its Content-Range
  // is stored only up to the range's end. With 1000 bytes no section is whole, so the step asks
  // for a delay rather than repeating at once.
  const std::vector<Case> cases = {
      {"206 beyond the file", [this](Made& m) { Reply206(m, 131088, L - 1); }, 0ms,
       "startingPlaintextOffset from Content-Range (131072) > fileInfo.Size() (0)", false, 0},
      {"misaligned start", [this](Made& m) { Reply206(m, 100, L - 1); }, 0ms,
       "content-range not on section boundary: 100 remainder 100", false, 0},
      {"wrong total",
       [this](Made&) {
         // The range itself is well formed and matches its ten bytes; only the total contradicts
         // the length in the row.
         server().AddFault("GET", "files/*/*/*/*",
                           Fault::Answer(206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789"));
       },
       0ms, "CompleteLength (10 != 393264)", false, 0},
      {"no Content-Range",
       [this](Made&) { server().AddFault("GET", "files/*/*/*/*", Fault::Answer(206, {}, "x")); },
       0ms, "invalid Content-Range header", false, 0},
      {"short by a whole section",
       [this](Made& m) { Reply206(m, 0, L - 1, m.body.substr(0, 2 * 131088)); }, 0ms, "", false,
       2 * 131072},
      {"short final: a partial last section",
       [this](Made& m) { Reply206(m, 0, L - 1, m.body.substr(0, L - 100)); }, 0ms, "", false,
       2 * 131072},
      {"longer than its range",
       [this](Made& m) { Reply206(m, 0, 131087, m.body.substr(0, 2 * 131088)); }, 0ms, "", false,
       131072},
      {"no whole section", [this](Made& m) { Reply206(m, 0, L - 1, m.body.substr(0, 1000)); },
       60000ms, "", false, 0},
      {"flipped byte in section 2",
       [this](Made& m) {
         Bytes b = m.body;
         // Falls in the second sealed section, which the error text counts from zero as section 1.
         // The first section was already decrypted and stored, and it stays.
         b[131088 + 50] ^= 1;
         Reply206(m, 0, L - 1, b);
       },
       0ms, "Error decrypting section 1", false, 131072},
      {"another body under the same key",
       [this](Made& m) {
         // Each section decrypts, since the key is right, so only the recorded SHA-256 can tell
         // the bodies apart. The file is emptied as well: resuming from its size would otherwise
         // keep the wrong content.
         Bytes other = Seal(Pattern(3 * 131072, 99), util::SecretBytes(m.key));
         Reply206(m, 0, L - 1, other);
       },
       0ms, "does not match its digest", false, 0},
      {"200 whole body",
       [this](Made& m) {
         // Without a Content-Range the reply counts as the whole attachment from offset 0, and one
         // step completes it.
         server().AddFault("GET", "files/*/*/*/*", Fault::Answer(200, {}, m.body));
       },
       0ms, "ALREADY DOWNLOADED", true, 3 * 131072},
      {"204 Retry-After 5",
       [this](Made&) {
         server().AddFault("GET", "files/*/*/*/*", Fault::Answer(204, {{"Retry-After", "5"}}));
       },
       5000ms, "", false, 0},
      {"503 Retry-After x",
       [this](Made&) {
         // A value that is not a number falls back to the default of 60 seconds; the negative one
         // in the next case does the same.
         server().AddFault("GET", "files/*/*/*/*", Fault::Answer(503, {{"Retry-After", "x"}}));
       },
       60000ms, "", false, 0},
      {"503 Retry-After -5",
       [this](Made&) {
         server().AddFault("GET", "files/*/*/*/*", Fault::Answer(503, {{"Retry-After", "-5"}}));
       },
       60000ms, "", false, 0},
      {"307",
       [this](Made&) {
         // The target differs from any path used elsewhere, so the log search after the loop would
         // find a followed redirect.
         server().AddFault("GET", "files/*/*/*/*",
                           Fault::Answer(307, {{"Location", "http://localhost:1/elsewhere"}}));
       },
       0ms, "processTemporaryRedirect not implemented", false, 0},
      {"409 invalid session",
       [this](Made&) {
         // The reply body has to match exactly for the retry: the next case adds a line end and
         // becomes a failure.
         server().AddFault("GET", "files/*/*/*/*", Fault::Answer(409, {}, "invalid session"));
       },
       60000ms, "", false, 0},
      {"409 invalid session with a line end",
       [this](Made&) {
         server().AddFault("GET", "files/*/*/*/*", Fault::Answer(409, {}, "invalid session\n"));
       },
       0ms, "Conflict (409)", false, 0},
      {"400", [this](Made&) { server().AddFault("GET", "files/*/*/*/*", Fault::Answer(400)); }, 0ms,
       "Bad Request (400)", false, 0},
      {"404", [this](Made&) { server().AddFault("GET", "files/*/*/*/*", Fault::Answer(404)); }, 0ms,
       "Not Found (404): 0x", false, 0},
      {"418", [this](Made&) { server().AddFault("GET", "files/*/*/*/*", Fault::Answer(418)); }, 0ms,
       "Not implemented: response: (418)", false, 0},
      // The body is taken as it arrives: the whole section before the cut stays.
      {"dropped mid-body",
       [this](Made&) { server().AddFault("GET", "files/*/*/*/*", Fault::Truncate(200000)); },
       60000ms, "", false, 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = Make(3 * 131072);
    c.script(m);
    // Counted after the script is set and before the step, so the difference is this step's
    // requests alone.
    const size_t asked = Ranges().size();
    StepResult r = Step(m);
    EXPECT_EQ(Ranges().size(), asked + 1);  // one request, none past the end
    EXPECT_EQ(r.delay, c.delay);
    EXPECT_NE(Text(r).find(c.error), std::string::npos) << Text(r);
    // Needed on its own, because searching for an empty text in the line before succeeds for any
    // error.
    if (c.error.empty()) EXPECT_FALSE(r.err) << Text(r);
    EXPECT_EQ(!Pending(m.id), c.complete);
    EXPECT_EQ(FileOf(m).size(), c.file);
    // Whatever the reply was, the file must hold a true beginning of the plaintext, as the next
    // step builds on it.
    EXPECT_TRUE(m.plaintext.starts_with(FileOf(m)));
    // Proves that the scripted reply was really used up and the step did not get an ordinary one.
    EXPECT_EQ(server().PendingFaults(), 0u);
    if (!c.complete && c.error.empty()) {
      // The download then goes on from the section boundary and ends identical.
      server().ClearFaults();
      StepResult rest = Run(m);
      EXPECT_TRUE(rest.err && rest.err->Is(alreadyDownloaded)) << Text(rest);
      EXPECT_TRUE(FileOf(m) == m.plaintext);
    }
  }
  // The redirect was never followed.
  for (const auto& r : server().Log()) EXPECT_EQ(r.target.find("elsewhere"), std::string::npos);
}

TEST_F(DownloadTest, DigestOfSectionsReceivedInOrder) {
  // As a worker runs a row: the sections' digest decides, no second sealing pass needed.
  auto run = [&](const Made& m, std::shared_ptr<ReceivedDigest> received) {
    StepContext ctx{"downloadWorker-001", halt_.Token(), backend_, session_,
                    notices_.Sink(),      received};
    StepResult r;
    for (int i = 0; i < 10; ++i) {
      r = processAttachmentDownload(ctx, *m.row);
      if (r.err || r.delay.count() > 0) break;
    }
    return r;
  };
  // Five sections and 7 bytes need two chunks, so the digest has to carry over from one step to
  // the next. The body is 5 * 131088 + 23 = 655463 bytes, which `next` must reach.
  Made good = Make(5 * 131072 + 7);
  auto received = std::make_shared<ReceivedDigest>();
  StepResult r = run(good, received);
  EXPECT_TRUE(r.err && r.err->Is(alreadyDownloaded)) << Text(r);
  EXPECT_EQ(received->next, static_cast<int64_t>(good.body.size()));
  EXPECT_FALSE(received->broken);
  EXPECT_TRUE(FileOf(good) == good.plaintext);

  // Another body under the same key, in two chunks: refused from the running digest.
  Made bad = Make(5 * 131072 + 7);
  Bytes other = Seal(Pattern(5 * 131072 + 7, 77), util::SecretBytes(bad.key));
  const int64_t L = static_cast<int64_t>(other.size());
  // The two replies are queued in the order of the requests: four sections first, then the rest
  // from 524352.
  Reply206(bad, 0, 524351, other.substr(0, 524352));
  Reply206(bad, 524352, L - 1, other.substr(524352));
  received = std::make_shared<ReceivedDigest>();
  r = run(bad, received);
  EXPECT_NE(Text(r).find("does not match its digest"), std::string::npos) << Text(r);
  // Shows that the refusal came from the running digest and not from sealing the file again.
  EXPECT_FALSE(received->broken);
  EXPECT_EQ(FileOf(bad), "");
  EXPECT_TRUE(Pending(bad.id));

  // Out of order (a resumed file): the file is sealed again, and still found complete.
  Made resumed = Make(5 * 131072 + 7);
  ASSERT_FALSE(Step(resumed).err);  // four sections, without a running digest
  // The new digest expects offset 0, but the first section it is offered starts at 524352. It is
  // marked broken and cannot decide, so the completion check falls back to the file.
  received = std::make_shared<ReceivedDigest>();
  r = run(resumed, received);
  EXPECT_TRUE(r.err && r.err->Is(alreadyDownloaded)) << Text(r);
  EXPECT_TRUE(received->broken);
  EXPECT_TRUE(FileOf(resumed) == resumed.plaintext);
}

TEST_F(DownloadTest, ServerNotReadyThenComplete) {
  Made m = Make(1000, false);
  // Registered with its size and digest but without a body, so the delay comes from the server's
  // own not-ready answer and not from a scripted fault.
  ASSERT_TRUE(server().RegisterAttachment(alice_->AccountHash(), org_id_, m.id,
                                          static_cast<int64_t>(m.body.size()),
                                          hasher::Sha256Bytes(m.body)));
  server().SetAttachmentRetryAfter("7");
  StepResult r = Step(m);
  EXPECT_EQ(r.delay, 7000ms);
  EXPECT_FALSE(r.err);
}

TEST_F(DownloadTest, InvalidRowsAreRefusedBeforeAnyFileOrRequest) {
  struct Case {
    int64_t length;
    size_t key;
  };
  // The first two rows have a possible length and fail on the key alone. Length 5 is too short for
  // a section with plaintext, and 131088 + 16 is one whole section followed by 16 bytes that hold
  // none.
  for (Case c : {Case{100, 0}, Case{100, 31}, Case{-1, 32}, Case{5, 32}, Case{131088 + 16, 32}}) {
    SCOPED_TRACE(Sprintf("%lld %zu", static_cast<long long>(c.length), c.key));
    Made m;
    m.id = Bytes(32, static_cast<char>(++made_));
    StoreRow(m, c.length, Bytes(c.key, 'k'), Bytes());
    StepResult r = Step(m);
    EXPECT_NE(Text(r).find("invalid attachment row"), std::string::npos) << Text(r);
    EXPECT_EQ(Row(m).Plaintext_file_path, "");
  }
  EXPECT_TRUE(Ranges().empty());
  // The existence test comes first because `is_empty` throws for a path that does not exist.
  EXPECT_FALSE(std::filesystem::exists(dir_) && !std::filesystem::is_empty(dir_));
}

TEST_F(DownloadTest, SessionTrouble) {
  Made m = Make(1000);
  // A missing token and a failed authentication are worth another try after a delay; a failed wait
  // for the session ends the step with an error. None of them gets as far as a request.
  session_->NoToken();
  EXPECT_EQ(Step(m).delay, 60000ms);
  session_->FailAuthenticate(Error::New("no"));
  EXPECT_EQ(Step(m).delay, 60000ms);
  session_->FailNextWait(Error::New("gave up"));
  EXPECT_EQ(Text(Step(m)), "WaitForSession sent gave up");
  EXPECT_TRUE(Ranges().empty());
}

// ---- workers ----

TEST_F(DownloadTest, WorkersDownloadCancelAndHalt) {
  Made done = Make(300000);
  Made small = Make(1000);
  Signal halt;
  // Both rows are already pending in the store, so the workers find them without anything sent on
  // the channel.
  auto m = StartDownloadManager(halt.Token(), backend_, session_, notices_.Sink(), clock_);
  ASSERT_TRUE(m) << m.error().Text();
  manager_ = std::move(*m);
  // Loaded at start: the first finishes.
  testing::Eventually([&] { return !Pending(done.id) && !Pending(small.id); }, 30s);
  ASSERT_TRUE(notices_.WaitFor(kNoticeDownloadComplete));
  EXPECT_TRUE(FileOf(done) == done.plaintext);
  EXPECT_TRUE(FileOf(small) == small.plaintext);
  notices_.Clear();
  // Cancelled before a worker takes it: 19, no request.
  Made later = Make(1000);
  // The cancel is recorded before the row is handed over; the other order would race with a worker
  // that takes it first.
  manager_->canceler->Cancel(later.id);
  const size_t before = Ranges().size();
  manager_->chan->Send(later.row);
  ASSERT_TRUE(notices_.WaitFor(kNoticeDownloadCancel));
  EXPECT_EQ(Ranges().size(), before);
  // A delay, then halt: the worker ends without a notice, the row stays pending.
  Made waiting = Make(1000);
  // Queued before the row is sent, since a free worker may issue its GET at once.
  server().AddFault("GET", "files/*/*/*/*", Fault::Answer(503, {{"Retry-After", "30"}}));
  notices_.Clear();
  // Taken before the row is sent, so that the worker's wait cannot already be included in the
  // count.
  const size_t waits = clock_->Waits().size();
  manager_->chan->Send(waiting.row);
  // Makes sure the worker is inside its delay when the halt comes. The test does not advance the
  // manual clock, so only the halt can end the wait.
  ASSERT_TRUE(clock_->AwaitWaits(waits + 1));
  halt.Close();
  manager_->workers->Join();
  // Only the start notice: a halt counts neither as an error (12) nor as a cancellation (19), so
  // the download can go on after a restart.
  EXPECT_EQ(notices_.Codes(), std::vector<std::string>{"11"});
  EXPECT_TRUE(Pending(waiting.id));
}

TEST_F(DownloadTest, HaltCutsAStalledGetAndARestartResumes) {
  Made m = Make(6 * 131072);
  // The first chunk arrives; the second stalls.
  Signal halt;
  // Both faults are in place before the manager starts, because the pending row is picked up right
  // away.
  server().AddFault(
      "GET", "files/*/*/*/*",
      Fault::Answer(206, {{"Content-Range", Sprintf("bytes 0-524351/%zu", m.body.size())}},
                    m.body.substr(0, 524352)));
  server().AddFault("GET", "files/*/*/*/*", Fault::Stall());
  auto started = StartDownloadManager(halt.Token(), backend_, session_, notices_.Sink(), clock_);
  ASSERT_TRUE(started);
  manager_ = std::move(*started);  // the pending row is loaded at start
  // Waits until the server has logged the second GET, so that the halt hits a request in flight
  // and not the gap between two steps.
  testing::Eventually([&] { return Ranges().size() >= 2; }, 30s);
  ASSERT_EQ(Ranges().size(), 2u);
  halt.Close();
  manager_->workers->Join();  // promptly: the halt cancels the GET
  EXPECT_TRUE(Pending(m.id));
  // The first chunk's four sections stay on disk, which is all that the restart has to go on.
  EXPECT_EQ(FileOf(m).size(), 4u * 131072);
  manager_.reset();
  // A new manager loads the pending row and resumes at the boundary.
  Signal again;
  auto restarted = StartDownloadManager(again.Token(), backend_, session_, notices_.Sink(), clock_);
  ASSERT_TRUE(restarted);
  manager_ = std::move(*restarted);
  ASSERT_TRUE(notices_.WaitFor(kNoticeDownloadComplete));
  // Six sealed sections are 786528 bytes. The new manager asks only for the last two, from 4 *
  // 131088 = 524352.
  EXPECT_EQ(Ranges().back(), "bytes 524352-786527");
  EXPECT_TRUE(FileOf(m) == m.plaintext);
  again.Close();
  manager_->workers->Join();
}

TEST_F(DownloadTest, ManagerStartErrors) {
  Signal halt;
  config::Set("QuorLocalAttachmentDir", "", "");
  auto none = StartDownloadManager(halt.Token(), backend_, session_, notices_.Sink(), clock_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no QuorLocalAttachmentDir specified");
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever rights the test runs with.
  config::Set("QuorLocalAttachmentDir", "", (dir_ / "file" / "sub").string());
  auto blocked = StartDownloadManager(halt.Token(), backend_, session_, notices_.Sink(), clock_);
  ASSERT_FALSE(blocked);
  // Compares only the beginning, because the reason after the colon is the system's own text.
  EXPECT_TRUE(blocked.error().Text().starts_with("unable to create " +
                                                 (dir_ / "file" / "sub").string() + ": "))
      << blocked.error().Text();
  halt.Close();
}

// ---- operations ----

class OperationsTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (HasFatalFailure()) return;
    auto internal = std::make_shared<dispatch::DispatcherInternal>();
    internal->Backend = backend_;
    internal->DownloadManagerChan = queue_;
    internal->DownloadCanceler = down_canceler_;
    internal->UploadCanceler = up_canceler_;
    internal->Halt = pool_halt_.Token();
    pool_ = dispatch::NewRequestPool(pool_halt_.Token(), internal);
    pool_->Start();
  }
  void TearDown() override {
    // The pool is halted and destroyed before the base TearDown, as its internals hold the
    // non-owning `backend_`.
    pool_halt_.Close();
    pool_.reset();
    DownloadTest::TearDown();
  }
  // Make also stores a download row, which would turn the first request into a duplicate. It is
  // removed so that the attachment is known but not yet asked for.
  Made Peer(int64_t n) {
    Made m = Make(n);
    EXPECT_TRUE(client_backend::Attachments(alice_->store()).DeleteAttachmentDownload(m.id));
    return m;
  }
  Result<void> Request(const Made& m) {
    return StartAttachmentDownload(*backend_, *pool_, m.id, org_id_, channel_id_, message_id_);
  }

  Signal pool_halt_;
  // Room for two rows: a third send has to wait, which FullQueueWaitsAndHaltFreesTheCall relies
  // on.
  DownloadManagerChan queue_ = std::make_shared<Channel<std::shared_ptr<AttachmentDownloadRow>>>(2);
  std::shared_ptr<cancel::Canceler> down_canceler_ = cancel::NewCanceler();
  std::shared_ptr<cancel::Canceler> up_canceler_ = cancel::NewCanceler();
  std::unique_ptr<dispatch::LocalRequestPool> pool_;
};

TEST_F(OperationsTest, DownloadRequest) {
  Made m = Peer(1000);
  ASSERT_TRUE(Request(m));
  EXPECT_TRUE(Pending(m.id));
  auto queued = queue_->TryReceive();
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)->Id, m.id);
  EXPECT_GT((*queued)->Start_time, 0u);
  // The request only stores and queues the row; fetching is left to whoever takes it from the
  // queue.
  EXPECT_TRUE(Ranges().empty());
  // Again before the first step: a duplicate; after it: the file exists.
  auto twice = Request(m);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(quorapperr::DuplicateDownloadRequest));
  (void)Step(m);
  // The 1000 bytes fit one step, so the pending row is gone by now and the recorded file is what
  // refuses the request.
  auto after = Request(m);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(DownloadFileAlreadyExists));
  // Unknown id.
  Made unknown;
  unknown.id = Bytes(32, 'u');
  auto missing = Request(unknown);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("FindAttachmentRowByHash failed: "));
}

TEST_F(OperationsTest, FullQueueWaitsAndHaltFreesTheCall) {
  Made a = Peer(10), b = Peer(10), c = Peer(10);
  ASSERT_TRUE(Request(a));
  ASSERT_TRUE(Request(b));
  std::optional<Result<void>> third;
  // Runs in its own thread because the call blocks: `a` and `b` fill the queue and nobody takes
  // from it.
  std::thread t([&] { third = Request(c); });
  testing::Eventually([&] { return Pending(c.id); }, 30s);
  EXPECT_TRUE(Pending(c.id));  // committed before the hand-over
  // Another write goes through meanwhile.
  EXPECT_TRUE(client_backend::Attachments(alice_->store()).MarkAttachmentDownloadComplete(a.id));
  // The halt releases the blocked call so that the thread can be joined. The row of `c` was
  // committed earlier and stays, so a manager started later would load it.
  pool_halt_.Close();
  t.join();
  EXPECT_TRUE(Pending(c.id));
}

TEST_F(OperationsTest, CancelAndEnumerate) {
  Made a = Peer(10), b = Peer(10);
  ASSERT_TRUE(Request(a));
  ASSERT_TRUE(Request(b));
  auto list = EnumeratePendingAttachmentTransfers(*pool_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->GetHash(), a.id);
  EXPECT_TRUE((*list)[0]->IsDownload());
  // Already counts as started, though no worker has taken the row.
  EXPECT_TRUE((*list)[0]->IsStarted());
  // Two cancels: both succeed; the row is gone; a worker taking it skips it.
  EXPECT_TRUE(CancelAttachmentDownload(*pool_, a.id));
  EXPECT_TRUE(CancelAttachmentDownload(*pool_, a.id));
  EXPECT_FALSE(Pending(a.id));
  // The canceler keeps the id after the row is deleted. The row still lies in `queue_`, and this
  // answer is what tells a worker to skip it.
  EXPECT_EQ(down_canceler_->AddAttachment(a.id).second, cancel::AddResult::kAlreadyCancelled);
  // An upload with no pending row: no error.
  EXPECT_TRUE(CancelAttachmentUpload(*pool_, Bytes(32, 'z')));
  auto rest = EnumeratePendingAttachmentTransfers(*pool_);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0]->GetHash(), b.id);
}

}  // namespace
}  // namespace quor::download
