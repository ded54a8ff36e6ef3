// The common shape of dispatcher operations: the facade, the request records and the
// shared LocalWrite path, against the loopback server (scripted replies where a real
// server would not give them).

#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/construct/construct.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quor::apptesting {
namespace {

using namespace std::chrono_literals;
using loopback::Fault;

// Drives operations through the facade from the caller's side and checks three things: the Result
// that comes back, the rows in the account's store and the requests in the server's log. Send
// submits an EventsRequest, which copies its events in LocalRead, posts them in TransportRequest
// and stores the confirmed ones in LocalWrite. Faults queued on the loopback server before a call
// replace its own answer. Further tests call app_ directly, with tables dropped under the open
// store or with Stop called while requests are outstanding.
constexpr const char* kNewOrg = "action/account/new-org";

// A remote request that sends `events` with new-org and keeps what the server confirms
// through the shared LocalWrite path; or, with `fail_read`, fails in LocalRead.
class EventsRequest final : public quorapp::RemoteRequestOf<void> {
 public:
  // `reads` is kept by reference, so the counter has to outlive the request; the fixture's reads_
  // does.
  EventsRequest(quorapp::ReplyChan<void> reply, events::EventBucket events, bool fail_read,
                std::atomic<int>& reads)
      : RemoteRequestOf(std::move(reply)),
        events_(std::move(events)),
        fail_read_(fail_read),
        reads_(reads) {}
  std::string Name() const override { return "TestEvents"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override {
    // Counted before the failure branch, so a run that fails here counts too.
    reads_.fetch_add(1);
    if (fail_read_) {
      // The request must reply here itself: returning false ends it before LocalWrite, the only
      // other place that replies.
      Reply(Fail("TestEvents failed: no such organisation"));
      return false;
    }
    // A copy, not a move: after a 503 LocalRead runs a second time and events_ must still hold the
    // events.
    eventBucket = events_;  // afresh on every run
    return true;
  }
  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "new-org";
    args.Method = "POST";
    args.EventBucket = eventBucket;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }
  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(quorapp::LocalWriteReply<void>(
        reply, [&] { return quorapp::StoreConfirmedBucket(internal, reply, eventBucket); }));
  }

 private:
  const events::EventBucket events_;
  const bool fail_read_;
  std::atomic<int>& reads_;
  // The current attempt's copy: filled by LocalRead, posted by TransportRequest and handed to
  // StoreConfirmedBucket with the server's answer.
  events::EventBucket eventBucket;
};

class FacadeTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(Open());
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend);
    backend_ = *backend;
  }

  // Blocks until the request has replied, so tests that must act meanwhile call it through
  // std::async. The factory moves `bucket` out and can therefore build only one request.
  Result<void> Send(events::EventBucket bucket, bool fail_read = false) {
    return quorapp::SubmitRemote<EventsRequest>(*app_, "TestEvents", [&](auto reply) {
      return new EventsRequest(std::move(reply), std::move(bucket), fail_read, reads_);
    });
  }

  // A new organisation, its owner, and (with `three`) a second organisation: events of
  // this account that are not stored.
  events::EventBucket Events(bool three) {
    auto ring = backend_->MyKeyRingRow();
    EXPECT_TRUE(ring);
    auto org = construct::OrgEvent(*backend_, "acme");
    EXPECT_TRUE(org);
    // The owner event names its organisation by hash, so the organisation has to be made first. It
    // stays at index 0, where the tests look up its hash.
    auto owner = construct::OrgMemberEventEvent(*backend_, org->Footer.Hash, {}, (*ring)->Id, 'o');
    EXPECT_TRUE(owner);
    events::EventBucket bucket{*org, *owner};
    if (three) {
      auto other = construct::OrgEvent(*backend_, "other");
      EXPECT_TRUE(other);
      bucket.push_back(*other);
    }
    return bucket;
  }

  // The server's answer confirming the first `n` of `bucket`, with hints and times.
  static std::string Confirm(const events::EventBucket& bucket, size_t n) {
    // `n` must not exceed the bucket's size. With n = 2, event 0 gets a hint of 48 'a's and its
    // own client time, event 1 a hint of 48 'b's and its client time plus 1.
    events::EventBucket answered;
    for (size_t i = 0; i < n; ++i) {
      answered.push_back(bucket[i]);
      answered.back().Header.Auxiliary.ServerHint = Bytes(48, static_cast<char>('a' + i));
      answered.back().Header.Auxiliary.ServerCreationTime = bucket[i].Header.ClientCreationTime + i;
    }
    return answered.Marshal();
  }

  // Counts logged requests whose target contains `path`, including those answered by a fault.
  size_t Requests(std::string_view path) {
    size_t n = 0;
    for (const loopback::LoggedRequest& r : server().Log()) {
      n += r.target.find(path) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<client_backend::ClientBackend> backend_;
  // Atomic because LocalRead runs on the request manager's task while the test reads the count on
  // its own thread.
  std::atomic<int> reads_{0};
};

TEST_F(FacadeTest, ConfirmedEventsAreStoredWithTheServersHints) {
  events::EventBucket bucket = Events(false);
  auto sent = Send(bucket);  // the server's own new-org
  ASSERT_TRUE(sent) << sent.error().Text();
  auto org = backend_->FindOrgRowByHash(bucket[0].Footer.Hash);
  ASSERT_TRUE(org) << org.error().Text();
  const std::vector<events::Event> accepted = server().Events();
  ASSERT_FALSE(accepted.empty());
  // The bucket's two events are the last ones the server accepted, organisation before owner, so
  // the organisation is second from the end. The next assertion checks this by hash.
  const events::Event& confirmed = accepted[accepted.size() - 2];
  ASSERT_EQ(confirmed.Footer.Hash, bucket[0].Footer.Hash);
  // Checked separately, since two empty hints would also compare equal.
  EXPECT_FALSE((*org)->GetServerHint().empty());
  EXPECT_EQ((*org)->GetServerHint(), confirmed.Header.Auxiliary.ServerHint);
}

TEST_F(FacadeTest, AnAnswerWithTooFewEventsStoresNothing) {
  events::EventBucket bucket = Events(true);
  server().AddFault("POST", kNewOrg, Fault::Answer(200, {}, Confirm(bucket, 2)));
  auto sent = Send(bucket);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "event bucket mismatch: server size  = 2, expected size = 3");
  // The organisation was among the two confirmed events, yet it is not stored either: a short
  // answer rejects the whole bucket.
  EXPECT_FALSE(backend_->FindOrgRowByHash(bucket[0].Footer.Hash));
}

TEST_F(FacadeTest, RepliesOtherThan200) {
  const struct {
    int status;
    loopback::HeaderList headers;
    std::string error;  // whole text, or its beginning when it ends with "…"
  } cases[] = {
      {400, {}, "Server Error"},
      {400, {{"Error-Message", "Org name taken"}}, "Org name taken"},
      {404, {}, "not implemented HTTPResponse: (404) 404 Not Found: …"},
      {409, {}, "not implemented HTTPResponse: (409) 409 Conflict: …"},
  };
  events::EventBucket bucket = Events(false);
  for (const auto& c : cases) {
    // One fault serves one request. Were any of these statuses retried, the second attempt would
    // reach the server's own new-org and Send would succeed.
    server().AddFault("POST", kNewOrg, Fault::Answer(c.status, c.headers));
    auto sent = Send(bucket);
    ASSERT_FALSE(sent) << c.status;
    std::string want = c.error;
    if (want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its whole encoded length is cut, not one
      // char.
      want.resize(want.size() - std::string("…").size());
      EXPECT_TRUE(sent.error().Text().starts_with(want)) << sent.error().Text();
    } else {
      EXPECT_EQ(sent.error().Text(), want);
    }
    EXPECT_FALSE(backend_->FindOrgRowByHash(bucket[0].Footer.Hash)) << c.status;
  }
}

TEST_F(FacadeTest, AFailingLocalReadSendsNothing) {
  auto sent = Send(Events(false), /*fail_read=*/true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "TestEvents failed: no such organisation");
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(Requests("new-org"), 0u);
}

TEST_F(FacadeTest, After503TheRequestRunsAgainAndRepliesOnce) {
  events::EventBucket bucket = Events(false);
  server().AddFault("POST", kNewOrg, Fault::Answer(503));  // then the server's own new-org
  // Send runs on another thread because its retry waits for a clock that only this thread moves.
  // The 1 ms wait in the loop is real time, which lets the request make progress between advances.
  auto sent = std::async(std::launch::async, [&] { return Send(bucket); });
  // The retry waits on the manual clock: move it on until the request is done.
  while (sent.wait_for(1ms) != std::future_status::ready) clock_->AdvanceToNextTimer();
  ASSERT_TRUE(sent.get());
  // One LocalRead for the attempt answered with 503 and one for the retry; the log likewise holds
  // both posts.
  EXPECT_EQ(reads_.load(), 2);
  EXPECT_EQ(Requests("new-org"), 2u);
  EXPECT_TRUE(backend_->FindOrgRowByHash(bucket[0].Footer.Hash));
}

TEST_F(FacadeTest, ALocalStoreFailureBeginsWithTheOperationName) {
  // Another connection takes the tables away under the open store.
  auto path = dbutil::DatabaseFilePath(dbutil::AccountDatabaseFileName(alice_.storage_name));
  ASSERT_TRUE(path);
  auto conn = dbutil::Conn::Open(*path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Exec("drop table account_preferences"));
  ASSERT_TRUE((*conn)->Exec("drop table integration_profile"));
  conn->reset();

  auto prefs = app_->AccountPreferences();
  ASSERT_FALSE(prefs);
  // Only the beginning is compared, as the database's own error text follows it.
  // IsMutedByPreferences fails in the same inner read, so just the operation name in front
  // differs.
  EXPECT_TRUE(prefs.error().Text().starts_with("AccountPreferences: tx.AccountPreferences failed: "))
      << prefs.error().Text();
  auto muted = app_->IsMutedByPreferences("o", "c", "s");
  ASSERT_FALSE(muted);
  EXPECT_TRUE(
      muted.error().Text().starts_with("IsMutedByPreferences: tx.AccountPreferences failed: "))
      << muted.error().Text();
  auto profiles = app_->EnumerateIntegrationProfiles();
  ASSERT_FALSE(profiles);
  EXPECT_TRUE(profiles.error().Text().starts_with("EnumerateIntegrationProfiles failed: "))
      << profiles.error().Text();
}

TEST_F(FacadeTest, StopAnswersEveryWaitingRequestWithHalting) {
  // The first request's server action never answers; the others queue behind it.
  server().AddFault("GET", "action/ping", Fault::Stall());
  std::vector<std::future<Result<void>>> waiting;
  waiting.push_back(std::async(std::launch::async, [&] { return app_->Ping(); }));
  // The stall has been taken: the first request is at the server.
  testing::Eventually([&] { return server().PendingFaults() == 0; });
  // Eventually's result is not checked above, so this assertion stops the test if the stall was
  // never taken.
  ASSERT_EQ(server().PendingFaults(), 0u);
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return app_->Ping(); }));
  }
  events::EventBucket bucket = Events(false);
  // Nothing waits for these calls to be queued before Stop, so each may arrive before or after it
  // begins; Halting is expected in both cases.
  waiting.push_back(std::async(std::launch::async, [&] { return Send(bucket); }));
  ASSERT_TRUE(app_->Stop());
  for (auto& w : waiting) {
    Result<void> r = w.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(quorapperr::Halting)) << r.error().Text();
  }
}

}  // namespace
}  // namespace quor::apptesting
