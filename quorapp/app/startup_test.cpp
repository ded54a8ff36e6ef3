// Opening an account (StartUp), what an object does before one is open, and Pause, Resume
// and Stop, against the loopback server.

#include "quorapp/app/app_impl.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorapp/seq/phases.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/process_threads.h"
#include "testing/scoped_environment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <variant>

namespace quor::apptesting {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

size_t Requests(loopback::LoopbackServer& server, std::string_view path) {
  size_t n = 0;
  for (const loopback::LoggedRequest& r : server.Log()) {
    n += r.target.find(path) != std::string::npos ? 1 : 0;
  }
  return n;
}

template <class T>
Result<void> ErrorOnly(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

using StartUpTest = AppTest;

TEST_F(StartUpTest, OpensTheStoreAuthenticatesTheDeviceAndReturnsTheQueue) {
  quorapp::NotifyChan notify = Open();
  ASSERT_TRUE(notify);
  // A server request runs only in an authenticated session: the device proof was accepted.
  auto ping = app_->Ping();
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_EQ(Requests(server(), "authenticate-device"), 1u);

  EXPECT_EQ(app_->Identifier(), alice_.id);
  EXPECT_EQ(app_->AccountPubID(), alice_.seeded.Account().Footer.Hash);
  EXPECT_EQ(app_->DevicePubID(), alice_.seeded.Device().Footer.Hash);
  EXPECT_EQ(app_->KeyRingFingerprint(), alice_.seeded.KeyRing().Footer.Hash);
  EXPECT_EQ(app_->KeyRingPubID(), app_->KeyRingFingerprint());
  EXPECT_FALSE(app_->LDAPed());
}

TEST_F(StartUpTest, UnknownAccountAndAccountMadeAfterNew) {
  auto unknown = app_->StartUp({"nobody", "localhost"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "Unknown account: nobody localhost");
  // Same user name on another server: the identifier is compared whole.
  auto other_server = app_->StartUp({"alice", "elsewhere"});
  ASSERT_FALSE(other_server);
  EXPECT_EQ(other_server.error().Text(), "Unknown account: alice elsewhere");

  auto bob = MakeLocalAccount(server(), secrets_, "bob");
  ASSERT_TRUE(bob) << bob.error().Text();
  EXPECT_EQ(app_->EnumerateLocalAccounts().size(), 1u) << "listing does not scan";
  auto opened = app_->StartUp(bob->id);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(app_->Identifier(), bob->id);
  EXPECT_EQ(app_->EnumerateLocalAccounts().size(), 2u) << "the rescan replaced the map";
}

// An account database the scan cannot read: the other account still opens, and StartUp of
// the damaged one names the file and what SQLite said of it, after the usual text. The
// file itself is left exactly as it was, so that restoring it brings the account back.
TEST_F(StartUpTest, ADamagedAccountDatabaseIsNamedAndLeftAlone) {
  auto bob = MakeLocalAccount(server(), secrets_, "bob");
  ASSERT_TRUE(bob) << bob.error().Text();
  const std::string file = dbutil::AccountDatabaseFileName(bob->storage_name);
  auto path = dbutil::DatabaseFilePath(file);
  ASSERT_TRUE(path) << path.error().Text();
  auto read = [&] {
    std::ifstream in(*path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string sound = read();
  ASSERT_GT(sound.size(), 8192u);

  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    const char* sqlite_says;
  };
  const Case cases[] = {
      {"cut to half its length", [](std::string b) { return b.substr(0, b.size() / 2); },
       "database disk image is malformed"},
      {"header zeroed",
       [](std::string b) {
         std::fill_n(b.begin(), 100, '\0');
         return b;
       },
       "file is not a database"},
      {"not a database at all",
       [](std::string b) { return std::string(b.size(), 'x'); }, "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = c.damage(sound);
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << damaged;
    struct stat before {};
    ASSERT_EQ(::stat(path->c_str(), &before), 0);

    // The sound account opens beside it, on an object whose scan skipped it.
    auto alice_app = NewApp();
    ASSERT_TRUE(alice_app);
    EXPECT_EQ(alice_app->EnumerateLocalAccounts(),
              std::vector<apptypes::AccountIdentifier>{alice_.id});
    auto opened = alice_app->StartUp(alice_.id);
    EXPECT_TRUE(opened) << opened.error().Text();
    (void)alice_app->Stop();

    auto bob_app = NewApp();
    ASSERT_TRUE(bob_app);
    auto refused = bob_app->StartUp(bob->id);
    ASSERT_FALSE(refused);
    const std::string& text = refused.error().Text();
    EXPECT_EQ(text.rfind("Unknown account: bob localhost", 0), 0u) << text;
    EXPECT_NE(text.find(file), std::string::npos) << text;
    EXPECT_NE(text.find(c.sqlite_says), std::string::npos) << text;
    EXPECT_EQ(text.find(dbutil::AccountDatabaseFileName(alice_.storage_name)), std::string::npos)
        << "only what could not be read is named: " << text;
    // An account not on disk at all is told the same files.
    auto nobody = bob_app->StartUp({"nobody", "localhost"});
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().Text().rfind("Unknown account: nobody localhost", 0), 0u);
    EXPECT_NE(nobody.error().Text().find(file), std::string::npos) << nobody.error().Text();

    // Never written, moved or removed.
    struct stat after {};
    ASSERT_EQ(::stat(path->c_str(), &after), 0) << "the file is gone";
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_TRUE(read() == damaged) << "the file was written";
    (void)bob_app->Stop();

    // Restored, the account opens again.
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << sound;
    auto restored_app = NewApp();
    ASSERT_TRUE(restored_app);
    auto restored = restored_app->StartUp(bob->id);
    EXPECT_TRUE(restored) << restored.error().Text();
    (void)restored_app->Stop();
  }
}

TEST_F(StartUpTest, OneAccountPerObject) {
  ASSERT_TRUE(Open());
  auto again = app_->StartUp(alice_.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "StartUp failed: an account is already open");
}

TEST_F(StartUpTest, BeforeAnAccountIsOpen) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  const struct {
    const char* name;
    Result<void> result;
  } cases[] = {
      {"Ping", app_->Ping()},
      {"AccountPreferences", ErrorOnly(app_->AccountPreferences())},
      {"IsMutedByPreferences", ErrorOnly(app_->IsMutedByPreferences("o", "c", "s"))},
      {"EnumerateIntegrationProfiles", ErrorOnly(app_->EnumerateIntegrationProfiles())},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().Text(), std::string(c.name) + " failed: no account is open");
  }
  EXPECT_EQ(app_->Identifier(), apptypes::AccountIdentifier{});
  EXPECT_TRUE(app_->AccountPubID().empty());
  EXPECT_TRUE(app_->DevicePubID().empty());
  EXPECT_TRUE(app_->KeyRingFingerprint().empty());
  EXPECT_FALSE(app_->LDAPed());

  app_->Pause();
  app_->Resume();
  EXPECT_EQ(log.sink().Count("attempt to Pause() QuorApp before an account is open: ignored"), 1);
  EXPECT_EQ(log.sink().Count("attempt to Resume() QuorApp when not paused: ignored"), 1);
  EXPECT_EQ(app_->Status(), quorapp::kStatusRunning);
  EXPECT_EQ(app_->NotifierStarts(), 0);
  // An account still opens afterwards.
  EXPECT_TRUE(Open());
  EXPECT_EQ(app_->NotifierStarts(), 1);
}

TEST_F(StartUpTest, ItemsOfANotificationPhaseDuringStartUpArriveAfterItReturns) {
  // Inside StartUp's divert phase, a notification phase stores (here: hands on) item 23
  // first; item 1 is handed on outside any phase afterwards. Only the divert phase can
  // put 1 before 23.
  app_->SetStartUpHookForTest([](client_backend::ClientBackend& backend, seq::Sequencer& s) {
    {
      seq::NotificationPhase phase(s);
      backend.Notify(client_backend::NotifyEvent{23, "held"});
    }
    backend.Notify(client_backend::NotifyEvent{1, "passed"});
  });
  quorapp::NotifyChan notify = Open();
  ASSERT_TRUE(notify);
  // The long-poll notifier's own notices pass too; only the two texts of the hook count.
  std::vector<std::string> texts;
  while (texts.size() < 2) {
    auto item = notify->Receive();
    ASSERT_TRUE(item);
    auto* e = std::get_if<client_backend::NotifyEvent>(&*item);
    if (e != nullptr && (e->Text == "held" || e->Text == "passed")) texts.push_back(e->Text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"passed", "held"}));
}

// Every Resume starts the long-poll notifier and the secure-exchange handler again; those
// that the Pause before it ended are joined, so a front end that pauses and resumes again
// and again leaves neither threads nor their stacks behind.
class PauseResumeTest : public AppTest {
 protected:
  // A poll with nothing to deliver comes back at once: a Pause waits for the poll in flight.
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.poll_hold = std::chrono::milliseconds(0);
    return o;
  }
};

TEST_F(PauseResumeTest, ResumesLeaveNoThreadBehind) {
  ASSERT_TRUE(Open());
  app_->Pause();
  app_->Resume();
  const size_t threads = testing::LiveThreads();
  const size_t mapped = testing::MappedKb();
  for (int i = 0; i < 100; ++i) {
    app_->Pause();
    app_->Resume();
  }
  EXPECT_EQ(app_->NotifierStarts(), 102);
  EXPECT_LE(testing::LiveThreads(), threads + 8);
  // Two hundred stacks kept would map more than a gigabyte.
  EXPECT_LT(testing::MappedKb(), mapped + 512 * 1024) << "from " << mapped << " kB";
}

TEST_F(StartUpTest, PauseResumeStop) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  ASSERT_TRUE(Open());
  EXPECT_EQ(app_->NotifierStarts(), 1);

  app_->Pause();
  EXPECT_EQ(app_->Status(), quorapp::kStatusPaused);
  EXPECT_TRUE(Eventually([&] { return log.sink().Count("pollNotifier: pauseChan closed") == 1; }));
  EXPECT_TRUE(
      Eventually([&] { return log.sink().Count("secureExchangeHandler: pauseChan closed") == 1; }));
  app_->Pause();
  EXPECT_EQ(log.sink().Count("warning: attempt to Pause() QuorApp when already paused: ignored"), 1);

  app_->Resume();
  EXPECT_EQ(app_->Status(), quorapp::kStatusRunning);
  EXPECT_EQ(app_->NotifierStarts(), 2);
  EXPECT_TRUE(app_->Ping()) << "the transporter runs again";
  app_->Resume();
  EXPECT_EQ(log.sink().Count("warning: attempt to Resume() QuorApp when not paused: ignored"), 1);

  ASSERT_TRUE(app_->Stop());
  EXPECT_EQ(log.sink().Count("debug: QuorApp.Stop"), 1);
  EXPECT_EQ(Requests(server(), "end-session"), 1u);
  for (const char* ended : {"pollNotifier: haltChan closed", "secureExchangeHandler: haltChan closed",
                             "Reactor: stopped"}) {
    EXPECT_TRUE(Eventually([&] { return log.sink().Count(ended) == 1; })) << ended;
  }
  auto after = app_->AccountPreferences();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(quorapperr::Halting));
  // Stop is final: neither Pause nor Resume starts anything again.
  app_->Pause();
  app_->Resume();
  EXPECT_EQ(log.sink().Count("warning: attempt to Pause() QuorApp after Stop: ignored"), 1);
  EXPECT_EQ(log.sink().Count("warning: attempt to Resume() QuorApp after Stop: ignored"), 1);
  EXPECT_EQ(app_->Status(), quorapp::kStatusRunning);
  EXPECT_EQ(app_->NotifierStarts(), 2);
}

}  // namespace
}  // namespace quor::apptesting

namespace quor::apptesting {
namespace {

// A port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The whole answer to one GET of the page, or empty when nothing answers.
std::string Get(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The diagnostic page's port is in the environment from before the object is made until
// it has gone: its tasks read the environment (a proxy's variables), and setting it while
// they run would race with them.
class DiagnosticPageTest : public AppTest {
 protected:
  const int port_ = FreePort();
  testing::ScopedEnvironment env_{{}, {{"QUORAPP_PPROF_PORT", std::to_string(port_)}}};
};

TEST_F(DiagnosticPageTest, ListsTasksAndQueues) {
  const int port = port_;
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  ASSERT_TRUE(Open());
  EXPECT_EQ(log.sink().Count("info: profiling endpoint at http://localhost:" + std::to_string(port)),
            1);
  const std::string page = Get(port);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  for (const char* line : {"  pollNotifier\n", "  secureExchange\n", "  reactor\n",
                           "notification queue: ", "reactor queue: ", "status: 1\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << " in\n" << page;
  }
  ASSERT_TRUE(app_->Stop());
  EXPECT_NE(Get(port).find("status: 1"), std::string::npos) << "the page outlives halt";
}

}  // namespace
}  // namespace quor::apptesting
