// The download and the update check task against the loopback messaging server, over
// plain HTTP, with the manual clock.

#include "quorapp/updates/check.h"
#include "quorapp/updates/download.h"
#include "quorlib/config/config.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/idtext.h"
#include "testing/http_client_testing.h"
#include "testing/kesupdate/update_tree.h"
#include "testing/log_capture.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/scoped_environment.h"
#include "testing/updates/tar_writer.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quor::updates {
namespace {

namespace fs = std::filesystem;
using testing::TarWriter;

// The same seed gives the same key in every run. Seed 7 is the fixture's key, whose public half is
// configured as trusted signer; 8 and 9 act as strangers.
signkeypair::SignKeyPair Key(char seed) {
  return std::move(*signkeypair::NewFromSeed(Bytes(32, seed)));
}

// Passing another context gives a signature made with the right key for the wrong purpose, which
// verification has to refuse.
std::string Sign(const signkeypair::SignKeyPair& key, BytesView archive,
                 std::string_view context = types::UpdateSignatureContext) {
  return util::Base64Std(*signkeypair::SignDetached(key.SecretKey(), archive, context));
}

// Version and build end up joined in the stored update's version: "1.5.0" with "311" is reported
// as 1.5.0-311, a pre-release of 1.5.0.
std::string Archive(std::string_view version, std::string_view build) {
  TarWriter w;
  w.Update(version, build);
  return w.Gzip();
}

// Notices as the task sends them.
class Notices {
 public:
  // The returned function holds a pointer to this object, so a Notices must outlive the task it is
  // given to. The mutex is needed because the task's thread adds while the test's thread takes.
  NoticeSink Sink() {
    return [this](uint16_t code, const std::string& text) {
      std::lock_guard lock(mu_);
      got_.emplace_back(code, text);
    };
  }
  // Empties the list, so each assertion sees only what was sent since the previous Take.
  std::vector<std::pair<uint16_t, std::string>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint16_t, std::string>> got_;
};

using NoticeList = std::vector<std::pair<uint16_t, std::string>>;

// Gives each test a loopback server, an empty update tree and a full set of valid settings. Tests
// either call the download and check functions directly or, through TaskTest, run the real task on
// a manual clock.
class UpdateServerTest : public loopback::LoopbackServerTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.tls = false;
    return o;
  }
  // Settings, client kind and archive cap are process-wide, so each is set again here and does not
  // leak from the test before. Empty interval and channel select the defaults, 900 s and "stable".
  // SetUpRefusals also calls this between its cases.
  void SetUp() override {
    LoopbackServerTest::SetUp();
    quorapphttp::UseClient(quorapphttp::ClientKind::kNative);
    config::Set("QuorCurrentVersion", "", "1.4.0");
    config::Set("QuorUpdateSignPublicKey", "", util::Base64Std(key_.Pk()));
    config::Set("QuorLocalDatabaseDir", "", tree_.path());
    config::Set("QuorUpdateCheckIntervalSecs", "", "");
    config::Set("QuorReleaseChannel", "", "");
    SetMaxArchiveBytesForTest(size_t{512} << 20);
  }
  void TearDown() override {
    LoopbackServerTest::TearDown();
    SetMaxArchiveBytesForTest(size_t{512} << 20);
  }

  AutoUpdatesConfig Config() {
    // An unusable set-up is recorded as a failure and an empty config returned, instead of reading
    // an empty optional.
    auto c = setupUpdateCheck();
    EXPECT_TRUE(c.has_value());
    return c ? *c : AutoUpdatesConfig{};
  }
  // Publishes `archive` as `name`, signed with the test key, and offers it as `version`.
  ClientUpdateData Offer(std::string_view name, std::string archive, std::string version) {
    // Signed before the archive is moved into the server on the next line; afterwards its bytes
    // are no longer there to sign.
    const std::string sig = Sign(key_, archive);
    const std::string url = server().PublishArchive(name, std::move(archive));
    server().SetUpdateOffer(version, url, sig);
    return {version, url, sig};
  }
  // Counts from the server's own request log, so checks that ended in an error are included.
  size_t UpdateChecks() {
    size_t n = 0;
    for (const auto& r : server().Log()) n += r.target.starts_with("/quor/api/1.0/action/update-check");
    return n;
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    // The updates directory must already exist, or the iterator throws; setupUpdateCheck creates
    // it, so tests call Config() or start a task first.
    for (auto& e : fs::directory_iterator(tree_.Join("updates"))) {
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Keeps proxy settings of the surrounding environment from steering the loopback requests
  // elsewhere.
  quor::testing::ScopedEnvironment no_proxy_{quor::testing::kProxyVariables, {}};
  testing::UpdateTree tree_;
  signkeypair::SignKeyPair key_ = Key(7);
  testing::LogCapture log_{testing::CaptureSink::Form::kBody};
};

// ---- the download ----

// Watches a directory for anything made in it.
class CreateWatch {
 public:
  // inotify queues an event for an entry even if it is removed again, so a temporary directory
  // that a listing afterwards would miss still shows up. It covers entries made directly in dir,
  // not deeper ones.
  explicit CreateWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreateWatch() { ::close(fd_); }
  bool SawCreate() {
    char buf[4096];
    // The descriptor is non-blocking: with no event queued read returns -1 at once, which counts
    // as nothing created.
    return ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

// Each case makes an offer that has to fail, and afterwards neither a stored update nor a
// "kes_update" directory may remain. Cases with verify_failure set must fail earlier still, before
// any directory is made in the data directory.
TEST_F(UpdateServerTest, FailedDownloadsWriteNothing) {
  const std::string good = Archive("1.5.0", "1");
  struct Case {
    std::string name;
    // Run inside the loop, not while the table is built, because some offers lower the archive cap
    // or plant a server fault that must apply to their own case only.
    std::function<ClientUpdateData()> offer;
    std::string error;           // a part of the text
    bool verify_failure = false;  // no directory may be made at all
    std::function<void(AutoUpdatesConfig&)> config = nullptr;
  };
  auto url = [&](std::string name) { return server().PublishArchive(name, good); };
  const std::vector<Case> cases = {
      {"404",
       [&] { return ClientUpdateData{"1.5.0", server().PublishArchive("x", "") + "-missing", Sign(key_, good)}; },
       "/archives/x-missing failed: status 404"},
      {"302",
       [&] {
         // The redirect points at a properly signed archive, so the case would succeed if the
         // download followed it.
         server().AddFault("GET", "archives/moved",
                           loopback::Fault::Answer(302, {{"Location", url("target")}}));
         return ClientUpdateData{"1.5.0", url("moved"), Sign(key_, good)};
       },
       "failed: status 302"},
      {"another key", [&] { return ClientUpdateData{"1.5.0", url("a"), Sign(Key(8), good)}; },
       "verifyFileBytes failed: SignVerifyDetached: Error verifying signature", true},
      {"context event", [&] { return ClientUpdateData{"1.5.0", url("a"), Sign(key_, good, "event")}; },
       "verifyFileBytes failed: SignVerifyDetached: Context \"event\" != \"build\"", true},
      {"other bytes", [&] { return ClientUpdateData{"1.5.0", url("a"), Sign(key_, good + "x")}; },
       "verifyFileBytes failed: SignVerifyDetached: Error verifying", true},
      {"40-byte signature",
       [&] {
         // The text opens with the expected "build" context, so the refusal comes from the 40
         // bytes after it and not from a context mismatch.
         return ClientUpdateData{"1.5.0", url("a"), util::Base64Std("build*\x01*" + std::string(40, 's'))};
       },
       "verifyFileBytes failed: SignVerifyDetached: Error verifying", true},
      {"not base64", [&] { return ClientUpdateData{"1.5.0", url("a"), "not*base64"}; },
       "verifyFileBytes failed: decoding the signature failed", true},
      {"31-byte key", [&] { return ClientUpdateData{"1.5.0", url("a"), Sign(key_, good)}; },
       "verifyFileBytes failed: SignVerifyDetached: Error verifying", true,
       [](AutoUpdatesConfig& c) { c.SignPublicKey.resize(31); }},
      {"empty body",
       [&] { return ClientUpdateData{"1.5.0", server().PublishArchive("e", ""), Sign(key_, "")}; },
       "storeUpdate failed: unGzipTar failed: opening the gzip stream failed"},
      {"over the cap by header",
       [&] {
         // The cap is 1 MiB and the archive 1048577 bytes, one too many. The signature "x" does
         // not matter, since the size error has to come first.
         SetMaxArchiveBytesForTest(1 << 20);
         return ClientUpdateData{"1.5.0", server().PublishGenerated("big", (1 << 20) + 1, true), "x"};
       },
       "larger than 1048576 bytes", true},
      {"over the cap chunked",
       [&] {
         // Here the size is not announced in a header, so the limit has to be noticed while the
         // body is being read.
         SetMaxArchiveBytesForTest(1 << 20);
         return ClientUpdateData{"1.5.0", server().PublishGenerated("big", (1 << 20) + 1, false), "x"};
       },
       "larger than 1048576 bytes", true},
      {"file address", [&] { return ClientUpdateData{"1.5.0", "file:///etc/passwd", "x"}; },
       "fetching file:///etc/passwd failed: parse", true},
      {"ftp address", [&] { return ClientUpdateData{"1.5.0", "ftp://localhost/a", "x"}; },
       "fetching ftp://localhost/a failed: parse", true},
      {"drop mid-body",
       [&] {
         // The expected text is empty because the transport's wording differs; find("") matches
         // any text, and the test of IsRetryableDownloadError below does the real checking.
         server().AddFault("GET", "archives/cut", loopback::Fault::Truncate(100));
         return ClientUpdateData{"1.5.0", url("cut"), Sign(key_, good)};
       },
       "", true},
  };
  for (const auto kind : {quorapphttp::ClientKind::kNative, quorapphttp::ClientKind::kPortable})
  for (const Case& c : cases) {
    SCOPED_TRACE(quorapphttp::Name(kind));
    quorapphttp::UseClient(kind);
    // Made anew for each case, so the key shortened to 31 bytes does not carry over.
    AutoUpdatesConfig config = Config();
    if (c.config) c.config(config);
    const size_t requests_before = server().Log().size();
    const ClientUpdateData offer = c.offer();
    // Starts after Config() and the offer are done, so the updates directory made during set-up is
    // not counted as the download's work.
    CreateWatch watch(tree_.path());
    auto r = downloadNewUpdate(config, offer);
    // Restored before the assertions, because a failing ASSERT leaves the test at once and the
    // next case needs the full cap.
    SetMaxArchiveBytesForTest(size_t{512} << 20);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
    // Size and signature have to be settled while the archive is still in memory, before unpacking
    // creates anything.
    if (c.verify_failure) EXPECT_FALSE(watch.SawCreate()) << c.name;
    // A cut transfer is the transport's failure: the next check fetches again.
    if (c.name == "drop mid-body") EXPECT_TRUE(IsRetryableDownloadError(r.error()));
    EXPECT_TRUE(Stored().empty()) << c.name;
    if (c.name == "file address" || c.name == "ftp address") {
      // An unchanged request log shows that the address itself was refused without asking the
      // server.
      EXPECT_EQ(server().Log().size(), requests_before) << c.name;
    }
    for (auto& e : fs::directory_iterator(tree_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("kes_update")) << c.name;
    }
  }
  // A missing archive is retryable too, so an offer published ahead of its file is tried again at
  // the next check.
  EXPECT_TRUE(IsRetryableDownloadError(
      downloadNewUpdate(Config(), {"1.5.0", url("a") + "-missing", "x"}).error()));
}

TEST_F(UpdateServerTest, SuccessfulDownloadStoresOneUpdateWithItsRecord) {
  const ClientUpdateData offer = Offer("good", Archive("1.5.0", "1"), "1.5.0");
  auto r = downloadNewUpdate(Config(), offer);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // The directory's name is made of digits alone; the version is read from the files inside, not
  // from the name.
  EXPECT_TRUE(std::all_of(stored[0].begin(), stored[0].end(), ::isdigit));
  const std::string dir = tree_.Join("updates/" + stored[0]);
  EXPECT_TRUE(fs::is_regular_file(dir + "/KestivonApp.exe"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/resources/app/build-version.json"));
  auto record = ReadOfferRecord(dir);
  ASSERT_TRUE(record.has_value());
  // This record is what lets performUpdateCheck recognise the same offer later, even in a new
  // process.
  EXPECT_EQ(record->Signature, offer.Signature);
  EXPECT_TRUE(log_.sink().Contains("update has been downloaded successfully: " + dir));
  // The download's working directory must be gone from the data directory once the update is in
  // place.
  for (auto& e : fs::directory_iterator(tree_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kes_update"));
  }
}

// ---- set-up ----

TEST_F(UpdateServerTest, SetUpRefusals) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no current version", [] { config::Set("QuorCurrentVersion", "", ""); },
       "debug: setupUpdateCheck: 'QuorCurrentVersion' not set"},
      {"no key", [] { config::Set("QuorUpdateSignPublicKey", "", ""); },
       "debug: setupUpdateCheck: 'QuorSignPublicKey' not set"},
      {"key not base64", [] { config::Set("QuorUpdateSignPublicKey", "", "&&&"); },
       "error: setupUpdateCheck: decoding the public key failed: "},
      {"updates directory not creatable",
       [&] { config::Set("QuorLocalDatabaseDir", "", tree_.Join("missing/deeper")); },
       "debug: setupUpdateCheck: creating directory " + tree_.Join("missing/deeper/updates") +
           " failed: No such file or directory"},
  };
  for (const Case& c : cases) {
    // Called again to undo the setting the previous case broke, so that each case has exactly one
    // reason to be refused.
    SetUp();
    c.change();
    // Cleared after the change, so the log holds just the two lines expected below: the reason and
    // the summary.
    log_.sink().Clear();
    ForceUpdateCheckChan force;
    Signal halt;
    // The sink may be empty here because a refused set-up starts no task that could call it.
    auto task = CheckForUpdates({std::make_shared<ManualClock>(), halt.Token(), &force, nullptr});
    EXPECT_EQ(task, nullptr) << c.name;
    const auto lines = log_.sink().Lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << c.name << ": " << lines[0];
    EXPECT_EQ(lines[1], "debug: CheckForUpdates: auto-updates feature disabled") << c.name;
    // A refused object never sends a forced check, whatever the process-wide flag.
    EXPECT_FALSE(SendForcedUpdateCheck(force, task.get(), {})) << c.name;
  }
}

TEST_F(UpdateServerTest, IntervalsAndChannel) {
  struct Case {
    std::string text;
    int64_t seconds;
    std::string shown;
    bool error_line;
  };
  // Rejected texts fall back to 900 s with one error line, while an empty text gives the same 900
  // s without one. "60s" is rejected although it begins with a valid number.
  const Case cases[] = {
      {"", 900, "15m0s", false},  {"abc", 900, "15m0s", true}, {"60", 60, "1m0s", false},
      {"0", 900, "15m0s", true},  {"-5", 900, "15m0s", true},  {"5400", 5400, "1h30m0s", false},
      {"45", 45, "45s", false},   {"60s", 900, "15m0s", true},
  };
  for (const Case& c : cases) {
    config::Set("QuorUpdateCheckIntervalSecs", "", c.text);
    log_.sink().Clear();
    auto config = setupUpdateCheck();
    ASSERT_TRUE(config.has_value()) << c.text;
    EXPECT_EQ(config->UpdateCheckInterval.count(), c.seconds) << c.text;
    EXPECT_EQ(log_.sink().Count("error: setupUpdateCheck: parsing the number"), c.error_line ? 1 : 0)
        << c.text;
    EXPECT_TRUE(log_.sink().Contains("debug: setupUpdateCheck: update interval: " + c.shown)) << c.text;
    EXPECT_EQ(config->ReleaseChannel, "stable");
    EXPECT_EQ(config->UpdatesDirectory, tree_.Join("updates"));
  }
  config::Set("QuorReleaseChannel", "", "beta");
  EXPECT_EQ(setupUpdateCheck()->ReleaseChannel, "beta");
}

TEST_F(UpdateServerTest, FirstSetUpRemovesOldLeftoversOnly) {
  const std::string old_dir = tree_.Join("kes_update5"), fresh = tree_.Join("kes_update6");
  testing::WriteFile(old_dir + "/f", "x");
  testing::WriteFile(fresh + "/f", "x");
  // Dated back after the file is written, since adding a file renews the directory's modification
  // time. Two hours lies past the one-hour limit; kes_update6 keeps its fresh time and has to
  // survive.
  ASSERT_TRUE(testing::SetModTime(old_dir, ::time(nullptr) - 2 * 3600));
  // Earlier tests in the same process have used up the first set-up, and without this reset
  // nothing would be swept.
  ResetFirstSetUpForTest();
  ASSERT_TRUE(setupUpdateCheck().has_value());
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(fs::exists(fresh));
  // Later set-ups leave leftovers alone.
  testing::WriteFile(old_dir + "/f", "x");
  ASSERT_TRUE(testing::SetModTime(old_dir, ::time(nullptr) - 2 * 3600));
  ASSERT_TRUE(setupUpdateCheck().has_value());
  // Just as old as the one removed before, so its survival shows that the sweep is tied to the
  // first set-up and not to age alone.
  EXPECT_TRUE(fs::exists(old_dir));
}

// ---- the task ----

class TaskTest : public UpdateServerTest {
 protected:
  // The interval has to be configured before CheckForUpdates, because the task keeps its own copy
  // of the settings and does not read them again.
  void Start(int64_t interval_seconds) {
    config::Set("QuorUpdateCheckIntervalSecs", "", std::to_string(interval_seconds));
    task_ = CheckForUpdates({clock_, halt_.Token(), &force_, notices_.Sink()});
    ASSERT_NE(task_, nullptr);
    EXPECT_TRUE(autoUpdatesEnabled.load());
  }
  void TearDown() override {
    // Halt comes before reset: destroying the task joins its thread, which would otherwise go on
    // waiting on the manual clock. The server is taken down last, when no request can still be
    // running.
    halt_.Close();
    task_.reset();
    UpdateServerTest::TearDown();
  }
  // The i-th wait the task has asked of the clock, counted from 0; wait 0 is armed at the start
  // and each finished check adds one.
  std::chrono::seconds Wait(size_t i) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->Waits().at(i));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Signal halt_;
  ForceUpdateCheckChan force_;
  Notices notices_;
  // Declared last and so destroyed first, before the clock, halt signal, hand-over and notices
  // that its thread uses.
  std::unique_ptr<UpdateCheckTask> task_;
};

TEST_F(TaskTest, ChecksComeOneIntervalAfterEachStart) {
  Start(600);
  // The task has to arm its timer before the clock is moved, or the advance could pass before
  // there is a timer to fire.
  ASSERT_TRUE(clock_->AwaitWaits(1));
  EXPECT_EQ(Wait(0).count(), 600);
  EXPECT_EQ(UpdateChecks(), 0u);  // none at start
  // One second short of the interval, to show that the check is not early; the next advance
  // completes the 600 s.
  clock_->Advance(std::chrono::seconds(599));
  EXPECT_EQ(UpdateChecks(), 0u);
  clock_->Advance(std::chrono::seconds(1));
  // A second wait can only be armed once the first check has returned, so the request count is
  // settled from here on.
  ASSERT_TRUE(clock_->AwaitWaits(2));
  EXPECT_EQ(UpdateChecks(), 1u);
  EXPECT_EQ(Wait(1).count(), 600);
  EXPECT_TRUE(log_.sink().Contains("debug: CheckForUpdates: timeout, checking for updates"));
  EXPECT_TRUE(log_.sink().Contains("debug: performUpdateCheck: no updates available"));

  // A forced check in the middle of a wait runs at once and starts the interval afresh.
  clock_->Advance(std::chrono::seconds(200));
  ASSERT_TRUE(SendForcedUpdateCheck(force_, task_.get(), halt_.Token()));
  ASSERT_TRUE(clock_->AwaitWaits(3));
  EXPECT_EQ(UpdateChecks(), 2u);
  // 600 and not the 400 s left over from the interrupted wait.
  EXPECT_EQ(Wait(2).count(), 600);
  EXPECT_TRUE(log_.sink().Contains("debug: CheckForUpdates: forcing check, checking for updates"));
  EXPECT_TRUE(notices_.Take().empty());  // 204: no notice

  halt_.Close();
  task_->Join();
  EXPECT_TRUE(log_.sink().Contains("debug: CheckForUpdates: haltChan closed"));
  EXPECT_EQ(UpdateChecks(), 2u);
}

TEST_F(TaskTest, ForcedCheckDuringACheckRunsRightAfter) {
  Start(600);
  ASSERT_TRUE(clock_->AwaitWaits(1));
  // Holds the first check at the server for 300 ms of real time, long enough for the second
  // request to be made while it is running.
  server().AddFault("GET", "action/update-check", loopback::Fault::Delay(std::chrono::milliseconds(300)));
  ASSERT_TRUE(SendForcedUpdateCheck(force_, task_.get(), halt_.Token()));
  // The first check is now held by the server; this request waits for its end.
  ASSERT_TRUE(SendForcedUpdateCheck(force_, task_.get(), halt_.Token()));
  // One wait at the start and one after each of the two checks; the third shows that the second
  // check has finished.
  ASSERT_TRUE(clock_->AwaitWaits(3));
  EXPECT_EQ(UpdateChecks(), 2u);
  EXPECT_EQ(clock_->Waits().size(), 3u);
}

TEST_F(TaskTest, HaltEndsAStalledDownloadWithoutNotice) {
  const ClientUpdateData offer = Offer("stall", Archive("1.5.0", "1"), "1.5.0");
  // The archive request is accepted but not completed, so the download can end only through halt.
  server().AddFault("GET", "archives/stall", loopback::Fault::Stall());
  Start(60);
  ASSERT_TRUE(clock_->AwaitWaits(1));
  clock_->Advance(std::chrono::seconds(60));
  // Polls in real time for up to about three seconds, since the manual clock does not drive the
  // server. Halting sooner could stop the check before the download began.
  for (int i = 0; i < 3000 && server().ArchiveFetches("stall") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the server's progress, not a timer of ours
  }
  ASSERT_EQ(server().ArchiveFetches("stall"), 1u);
  halt_.Close();
  task_->Join();
  // The found notice had gone out before the download; a halt adds neither a failure nor a ready
  // notice.
  EXPECT_EQ(notices_.Take(), (NoticeList{{kNoticeUpdateFound, "1.5.0"}}));
  EXPECT_TRUE(Stored().empty());
}

// ---- outcomes of one check ----

TEST_F(UpdateServerTest, CheckOutcomes) {
  // The steps build on each other: the update stored halfway through is what makes the later
  // offers "old" or impossible to compare.
  Notices notices;
  AutoUpdatesConfig config = Config();

  auto r = performUpdateCheck(config, notices.Sink());
  ASSERT_TRUE(r.has_value()) << r.error().Text();  // 204
  server().SetUpdateCheckReply(500);
  r = performUpdateCheck(config, notices.Sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "queryVersion failed: Unexpected status code in response: 500");
  // A reply past 64 KiB is not read.
  server().SetUpdateCheckReply(200, R"({"version":")" + std::string(70000, '1') + R"("})");
  r = performUpdateCheck(config, notices.Sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("queryVersion failed: decoding the reply failed:"))
      << r.error().Text();
  EXPECT_TRUE(notices.Take().empty());

  // Member names in any case; nothing downloaded yet: 24, then 27.
  const std::string a = Archive("1.5.0", "3");
  const std::string url = server().PublishArchive("a", a);
  // The extra member "x" is a number; unknown members are skipped before their type is looked at,
  // so it does no harm.
  server().SetUpdateCheckReply(
      200, R"({"VERSION":"1.5.0","Url":")" + url + R"(","signature":")" + Sign(key_, a) + R"(","x":1})");
  r = performUpdateCheck(config, notices.Sink());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(notices.Take(), (NoticeList{{24, "1.5.0"}, {27, "1.5.0"}}));
  EXPECT_EQ(Stored().size(), 1u);

  // An offer not newer than what is stored: 27 and no fetch.
  Offer("old", Archive("1.0.0", "1"), "1.0.0");
  // The stored update is 1.5.0-3, which is not below 1.0.0, so the check ends with the ready
  // notice and the offered version.
  r = performUpdateCheck(config, notices.Sink());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(notices.Take(), (NoticeList{{27, "1.0.0"}}));
  EXPECT_EQ(server().ArchiveFetches("old"), 0u);

  // A version that is no semantic version fails without a notice while updates exist.
  Offer("odd", Archive("9.0.0", "1"), "nine");
  r = performUpdateCheck(config, notices.Sink());
  // With an update stored, the offered version has to be parsed for the comparison, and "nine"
  // fails there, before the found notice.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("updateAlreadyDownloaded failed: parsing offered version"))
      << r.error().Text();
  EXPECT_TRUE(notices.Take().empty());
  EXPECT_EQ(server().ArchiveFetches("odd"), 0u);
  // Looks at the latest request in the log: the query names windows and amd64 whatever platform
  // the test runs on.
  EXPECT_TRUE(server().Log().back().target.find("arch=amd64&channel=stable&os=windows&version=1.4.0") !=
              std::string::npos);
}

TEST_F(UpdateServerTest, WithoutUpdatesEveryOfferIsDownloaded) {
  Notices notices;
  AutoUpdatesConfig config = Config();
  // A non-semantic offer goes ahead when nothing is stored; its bad signature gives 25.
  const std::string a = Archive("1.5.0", "1");
  // The archive is intact but signed with a key other than the configured one, a failure that
  // another download would not cure.
  server().SetUpdateOffer("nine", server().PublishArchive("a", a), Sign(Key(9), a));
  auto r = performUpdateCheck(config, notices.Sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("downloadNewUpdate failed: verifyFileBytes failed"));
  const auto got = notices.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<uint16_t, std::string>{24, "nine"}));
  EXPECT_EQ(got[1].first, 25);
  // The notice carries the bare download error; the "downloadNewUpdate failed:" prefix is added
  // only to the returned one.
  EXPECT_TRUE(got[1].second.starts_with("verifyFileBytes failed")) << got[1].second;
  // The same offer again: no fetch and no second 25.
  r = performUpdateCheck(config, notices.Sink());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(notices.Take().empty());
  // Still one fetch after two checks: the second was answered by the remembered error, which is
  // returned again without a notice.
  EXPECT_EQ(server().ArchiveFetches("a"), 1u);
}

TEST_F(UpdateServerTest, TransportFailuresAreRetried) {
  Notices notices;
  AutoUpdatesConfig config = Config();
  Offer("a", Archive("1.5.0", "1"), "1.5.0");
  // The fault hits one request and is then used up, so the second check receives the whole
  // archive.
  server().AddFault("GET", "archives/a", loopback::Fault::Truncate(10));
  ASSERT_FALSE(performUpdateCheck(config, notices.Sink()).has_value());
  ASSERT_TRUE(performUpdateCheck(config, notices.Sink()).has_value());
  EXPECT_EQ(server().ArchiveFetches("a"), 2u);
  const auto got = notices.Take();
  // Found and failed from the first check, found and ready from the second. Had the cut transfer
  // been remembered, the second check would have sent nothing.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].first, 25);
  EXPECT_EQ(got[3], (std::pair<uint16_t, std::string>{27, "1.5.0"}));
}

// The offer "1.5.0" for an archive of 1.5.0-311 (its pre-release, so older by version):
// fetched once, over three checks and a fresh task.
TEST_F(UpdateServerTest, AnOfferIsFetchedOnce) {
  Notices notices;
  AutoUpdatesConfig config = Config();
  Offer("pre", Archive("1.5.0", "311"), "1.5.0");
  // The stored 1.5.0-311 sorts below the offered 1.5.0, so comparing versions would download each
  // time; the signature recorded beside the update prevents it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(performUpdateCheck(config, notices.Sink()).has_value());
  EXPECT_EQ(notices.Take(), (NoticeList{{24, "1.5.0"}, {27, "1.5.0"}, {27, "1.5.0"}, {27, "1.5.0"}}));
  EXPECT_EQ(server().ArchiveFetches("pre"), 1u);

  ForceUpdateCheckChan force;
  Signal halt;
  auto clock = std::make_shared<ManualClock>();
  auto task = CheckForUpdates({clock, halt.Token(), &force, notices.Sink()});
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(SendForcedUpdateCheck(force, task.get(), halt.Token()));
  // The second wait is armed after the forced check has returned, so its notice is in the list
  // before halt is closed.
  ASSERT_TRUE(clock->AwaitWaits(2));
  halt.Close();
  task->Join();
  EXPECT_EQ(notices.Take(), (NoticeList{{27, "1.5.0"}}));
  EXPECT_EQ(server().ArchiveFetches("pre"), 1u);
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(UpdateServerTest, OlderArchiveThanStoredIsRefusedOnce) {
  Notices notices;
  AutoUpdatesConfig config = Config();
  // Stored directly and not through an offer, so no signature can match. The offered 1.5.0 is
  // above 1.5.0-311, and the check goes on to download.
  ASSERT_TRUE(storeUpdate(config.DataDirectory, config.UpdatesDirectory, Archive("1.5.0", "311")));
  Offer("low", Archive("1.4.0", "1"), "1.5.0");  // the offer claims more than it holds
  auto r = performUpdateCheck(config, notices.Sink());
  ASSERT_FALSE(r.has_value());
  // The decision rests on the version inside the archive, 1.4.0-1, and not on the one the offer
  // claims.
  EXPECT_EQ(r.error().Text(),
            "downloadNewUpdate failed: storeUpdate failed: update 1.4.0-1 is not newer than 1.5.0-311");
  EXPECT_EQ(notices.Take(),
            (NoticeList{{24, "1.5.0"},
                        {25, "storeUpdate failed: update 1.4.0-1 is not newer than 1.5.0-311"}}));
  // The refusal is final for this offer, so the second check repeats the error from memory, with
  // no fetch and no notice.
  EXPECT_FALSE(performUpdateCheck(config, notices.Sink()).has_value());
  EXPECT_TRUE(notices.Take().empty());
  EXPECT_EQ(server().ArchiveFetches("low"), 1u);
  EXPECT_EQ(Stored().size(), 1u);
}

// Both threads may pass the outcome lookup before either has stored anything, so both may
// download. Whatever the timing, both must succeed and a single directory must remain.
TEST_F(UpdateServerTest, TwoTasksOneOfferOneDirectory) {
  Notices notices;
  AutoUpdatesConfig config = Config();
  Offer("both", Archive("2.0.0", "1"), "2.0.0");
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    // Adds 1 for each successful check; the counter is atomic because both threads add to it.
    tasks.emplace_back([&] { ok += performUpdateCheck(config, notices.Sink()).has_value(); });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(Stored().size(), 1u);
  int ready = 0;
  // Found notices are left out of the count, since their number depends on whether the second
  // thread started its own download.
  for (const auto& [code, text] : notices.Take()) ready += code == 27;
  EXPECT_EQ(ready, 2);
}

}  // namespace
}  // namespace quor::updates
