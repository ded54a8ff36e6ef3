// The long-poll notifier of an open account against the loopback server: what it stores,
// what it acknowledges and when, what it tells the front end, how it waits and how it ends.
// bob (a bare test account) makes the events alice's device receives.

#include "quorapp/app/notifier.h"

#include "quorapp/app/app_impl.h"
#include "quorapp/client_backend/preferences/preferences.h"
#include "quorapp/client_backend/rows/rows.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/message.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quor::apptesting {
namespace {

using namespace std::chrono_literals;
using client_backend::NotifyEvent;

constexpr const char* kPoll = "action/account/poll-notification";

// One item of the front end's queue as text: "N<code> <text>" for a notice, "E <text>" for
// an error, "B <letters>" for a row batch (m for a message row, o for any other row).
std::string Describe(const client_backend::Notification& item) {
  if (const auto* n = std::get_if<NotifyEvent>(&item)) {
    return "N" + std::to_string(n->EventCode) + " " + n->Text;
  }
  if (const auto* e = std::get_if<client_backend::NotifyError>(&item)) return "E " + e->Err.Text();
  if (const auto* b = std::get_if<client_backend::RowBatch>(&item)) {
    std::string kinds = "B ";
    for (const auto& row : b->rows) {
      kinds += std::dynamic_pointer_cast<client_backend::MessageRow>(row) ? 'm' : 'o';
    }
    return kinds;
  }
  return "other";
}

class NotifierTest : public AppTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.poll_hold = 500ms;
    return o;
  }
  void TearDown() override {
    quorapp::SetAutoUpdatesEnabled(false);
    bob_.reset();
    AppTest::TearDown();
  }

  // Reads the queue until an item for which `done` holds has been read (true), or 20 s of
  // real time have passed (false). Every item read is kept in seen_.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      auto item = notify_->ReceiveUntil(std::chrono::steady_clock::now() + 100ms);
      if (!item) continue;
      seen_.push_back(Describe(*item));
      if (done(seen_.back())) return true;
    }
    return false;
  }
  bool ReadUntilPrefix(std::string_view prefix) {
    return ReadUntil([&](const std::string& s) { return s.starts_with(prefix); });
  }
  // Index in seen_ of the first item starting with `prefix` at or after `from`; -1 if none.
  int Find(std::string_view prefix, size_t from = 0) const {
    for (size_t i = from; i < seen_.size(); ++i) {
      if (seen_[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  }

  void OpenAlice() {
    notify_ = Open();
    ASSERT_TRUE(notify_);
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend);
    store_ = *backend;
  }

  // bob, logged in, knowing alice.
  void MakeBob() {
    auto bob = loopback::TestAccount::Create(server(), ClientOptions(), "bob");
    ASSERT_TRUE(bob) << bob.error().Text();
    bob_ = std::move(*bob);
    ASSERT_TRUE(bob_->LogIn());
    ASSERT_TRUE(bob_->Learn(alice_.seeded));
  }
  // bob's organisation with alice as member.
  void MakeOrg() {
    auto org = bob_->OrgEvents("team");
    ASSERT_TRUE(org);
    ASSERT_TRUE(bob_->Send("new-org", *org));
    org_ = org->front().Footer.Hash;
    auto member = bob_->OrgMember(org_, alice_.seeded, 'm');
    ASSERT_TRUE(member);
    events::EventBucket one{*member};
    auto sent = bob_->Send("org-add-member", one, org_);
    ASSERT_TRUE(sent) << sent.error().Text();
  }
  // bob's channel of the organisation with alice, and one message in it.
  void MakeChannelAndMessage() {
    const loopback::SeededAccount* members[] = {&alice_.seeded};
    auto channel = bob_->ChannelEventsWith(org_, members);
    ASSERT_TRUE(channel) << channel.error().Text();
    ASSERT_TRUE(bob_->Send("new-channel", *channel, org_));
    channel_ = channel->front().Footer.Hash;
    SendMessage("hello");
  }
  void SendMessage(std::string_view text) {
    auto m = bob_->TextMessage(channel_, text);
    ASSERT_TRUE(m) << m.error().Text();
    events::EventBucket one{*m};
    auto sent = bob_->Send("send-message", one, org_, channel_);
    ASSERT_TRUE(sent) << sent.error().Text();
  }

  std::vector<loopback::LoggedRequest> Requests(std::string_view path) {
    std::vector<loopback::LoggedRequest> out;
    for (auto& r : server().Log()) {
      if (r.target.find(path) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }
  size_t Acks() { return Requests("notify-ack").size(); }
  // Waits in real time until `done` holds; false after 20 s.
  template <class F>
  bool Eventually(F done) {
    return testing::Eventually(done);
  }
  // Waits until the notifier has asked for its n-th wait on the manual clock, and returns
  // that wait.
  std::chrono::nanoseconds NthWait(size_t n) {
    EXPECT_TRUE(clock_->AwaitWaits(n));
    auto waits = clock_->Waits();
    return waits.size() >= n ? waits[n - 1] : std::chrono::nanoseconds(-1);
  }
  // The waits the notifier asked for so far, without the transporter's.
  size_t WaitCount() { return clock_->Waits().size(); }

  Result<void> InWrite(const std::vector<std::string>& statements) {
    QUOR_TRY_ASSIGN(auto tx, store_->StartWriteTransaction());
    for (const std::string& sql : statements) QUOR_TRY(tx->Exec(sql));
    return tx->Close();
  }

  void FailCommitsOf(const std::string& table);

  quorapp::NotifyChan notify_;
  std::shared_ptr<client_backend::ClientBackend> store_;
  std::unique_ptr<loopback::TestAccount> bob_;
  Bytes org_, channel_;
  std::vector<std::string> seen_;
};

std::string HeaderOf(const loopback::LoggedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST_F(NotifierTest, FirstSyncSendsAnEmptyDeltaThenAChangedReplyEndsTheStaleState) {
  OpenAlice();
  MakeBob();
  ASSERT_TRUE(ReadUntilPrefix("N1 notifier start"));
  MakeOrg();
  // The first reply with events: stale before it (the delta was unreadable), no notice 6
  // after it (the delta sent was empty).
  ASSERT_TRUE(ReadUntilPrefix("B "));
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));
  const int stale = Find("N5 Last sync 0001-01-01 00:00:00 +0000 UTC");
  EXPECT_GE(stale, 0);
  EXPECT_LT(stale, Find("B "));
  auto polls = Requests(kPoll);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(HeaderOf(polls.front(), "Delta"), "");

  MakeChannelAndMessage();
  ASSERT_TRUE(ReadUntilPrefix("N6 Last sync "));
  const size_t after_six = seen_.size();
  // Fresh now: a later reply with events comes without notice 5.
  SendMessage("again");
  ASSERT_TRUE(ReadUntilPrefix("N6 Last sync "));
  EXPECT_EQ(Find("N5", after_six), -1);
  polls = Requests(kPoll);
  EXPECT_NE(HeaderOf(polls.back(), "Delta"), "");
  EXPECT_EQ(Find("E "), -1) << "no error on the way";
}

TEST_F(NotifierTest, MessagesAreStoredAfterTheOtherEventsOfAReply) {
  server().SendMessagesFirst(true);
  MakeBob();
  MakeOrg();
  MakeChannelAndMessage();
  OpenAlice();
  ASSERT_TRUE(ReadUntil([](const std::string& s) { return s.starts_with("B ") && s.find('m') != std::string::npos; }));
  const std::string batch = seen_.back();
  EXPECT_EQ(batch.back(), 'm');
  EXPECT_EQ(batch.find('m'), batch.size() - 1) << batch;
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));
  auto channel = store_->FindChannelRowByHash(channel_);
  EXPECT_TRUE(channel) << "the channel was stored";
}

// The reordering of a reply's events on its own, over orders a server may send: "m" a
// message, "o" another event, each numbered by its place in the reply.
TEST(MessagesLast, OthersFirstEachGroupInItsOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"m", "m0"},
      {"o", "o0"},
      {"mmm", "m0 m1 m2"},
      {"ooo", "o0 o1 o2"},
      {"oomm", "o0 o1 m2 m3"},
      {"mmoo", "o2 o3 m0 m1"},
      {"momom", "o1 o3 m0 m2 m4"},
      {"omomo", "o0 o2 o4 m1 m3"},
      {"oommoomm", "o0 o1 o4 o5 m2 m3 m6 m7"},
      {"mmmmmo", "o5 m0 m1 m2 m3 m4"},
  };
  for (const auto& [order, want] : cases) {
    std::vector<events::Event> bucket;
    for (size_t i = 0; i < order.size(); ++i) {
      std::shared_ptr<events::EventPartMain> part;
      if (order[i] == 'm') {
        part = std::make_shared<events::EventPartMessage>();
      } else {
        part = std::make_shared<events::EventPartSecureExchange>();
      }
      bucket.emplace_back(std::move(part), events::EventHeader{},
                          events::EventFooter{{}, order.substr(i, 1) + std::to_string(i)});
    }
    quorapp::messagesLast(bucket);
    std::string got;
    for (const events::Event& e : bucket) {
      if (!got.empty()) got += ' ';
      got += e.Footer.Hash;
      // The kind travels with its event.
      EXPECT_EQ(e.As<events::EventPartMessage>() != nullptr, e.Footer.Hash[0] == 'm') << order;
    }
    EXPECT_EQ(got, want) << order;
  }
}

TEST_F(NotifierTest, ScriptedRepliesThatStoreAndAcknowledgeNothing) {
  // A reply with an Ack-Token and nothing in it, and one with an event but no Delta.
  container::Container empty;
  struct Case {
    const char* name;
    loopback::HeaderList headers;
    bool with_event;
    const char* error;  // on the queue, or empty
  };
  const Case cases[] = {
      {"ack-token, nothing in it", {{"Ack-Token", "t1"}, {"Delta", "999"}}, false, ""},
      {"ack-token without delta", {{"Ack-Token", "t2"}}, true, "E poll reply without Delta header"},
  };
  MakeBob();
  MakeOrg();
  events::Event org_event = server().Events().back();
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("B "));  // the organisation, delivered for real
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));
  auto before = store_->GetSyncDelta();
  ASSERT_TRUE(before);
  const size_t acked = Acks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    container::Container body;
    if (c.with_event) body.EventBucket.push_back(org_event);
    const size_t polls = Requests(kPoll).size();
    server().AddFault("GET", kPoll, loopback::Fault::Answer(200, c.headers, body.MarshalToBytes()));
    const size_t waits = WaitCount();
    if (*c.error != '\0') {
      ASSERT_TRUE(ReadUntilPrefix(c.error));
      EXPECT_EQ(NthWait(waits + 1), 3s) << "the wait after a failed reply";
      clock_->Advance(3s);
    }
    ASSERT_TRUE(Eventually([&] { return Requests(kPoll).size() >= polls + 2; }));
    EXPECT_EQ(Acks(), acked) << "nothing acknowledged";
    auto after = store_->GetSyncDelta();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Delta, before->Delta) << "the old delta stays";
    EXPECT_EQ(HeaderOf(Requests(kPoll).back(), "Delta"), before->Delta);
  }
}

// A deferred foreign key is checked by COMMIT only; the trigger makes the COMMIT of any
// write that inserts into `table` fail: the container's write (a channel row) or the write
// of the new delta (sync_details). Neither is acknowledged; once the fault is gone the
// same events come again and are stored and acknowledged.
void NotifierTest::FailCommitsOf(const std::string& table) {
  OpenAlice();
  MakeBob();
  MakeOrg();
  ASSERT_TRUE(ReadUntilPrefix("B "));
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));
  ASSERT_TRUE(InWrite({"create table commit_guard_parent (id integer primary key)",
                       "create table commit_guard (p integer references commit_guard_parent "
                       "(id) deferrable initially deferred)",
                       "create trigger commit_guard_on_insert after insert on " + table +
                           " begin insert into commit_guard values (1); end"}));
  const size_t waits = WaitCount();
  const size_t acked = Acks();
  MakeChannelAndMessage();
  ASSERT_TRUE(ReadUntilPrefix("E "));
  EXPECT_NE(seen_.back().find("FOREIGN KEY constraint failed"), std::string::npos) << seen_.back();
  EXPECT_EQ(NthWait(waits + 1), 3s);
  EXPECT_EQ(Acks(), acked) << "a failed commit is not acknowledged";
  if (table == "channel") EXPECT_FALSE(store_->FindChannelRowByHash(channel_));

  ASSERT_TRUE(InWrite({"drop trigger commit_guard_on_insert"}));
  clock_->Advance(3s);
  ASSERT_TRUE(Eventually([&] { return Acks() > acked; })) << "the same events, then stored";
  EXPECT_TRUE(store_->FindChannelRowByHash(channel_));
}

TEST_F(NotifierTest, AFailedContainerCommitIsNotAcknowledged) { FailCommitsOf("channel"); }
TEST_F(NotifierTest, AFailedDeltaCommitIsNotAcknowledged) { FailCommitsOf("sync_details"); }

TEST_F(NotifierTest, SecureExchangeGoesToTheHandlerAndAStoreFailureIsReportedOnce) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  OpenAlice();
  MakeBob();
  MakeOrg();
  ASSERT_TRUE(ReadUntilPrefix("B "));
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));

  auto part = std::make_shared<events::EventPartSecureExchange>();
  part->Key = "k1";
  part->Type = "bind-request";
  part->Blob = "opaque";
  events::Event exchange(part);
  exchange.Footer.Hash = Bytes(32, 'x');
  const size_t acked = Acks();
  server().AddPollEvent(exchange);
  ASSERT_TRUE(Eventually([&] { return Acks() > acked; }));
  EXPECT_EQ(log.sink().Count("Getting Event: bind-request, [redacted]"), 1);
  ASSERT_TRUE(Eventually([&] {
    return log.sink().Count(
               "error: secureExchangeHandler: processSecureExchangeEvent failed: Unhandled "
               "EventPartSecureExchange type bind-request") == 1;
  }));

  // A member event of an organisation alice's store does not hold fails to store.
  auto other = bob_->OrgEvents("elsewhere");
  ASSERT_TRUE(other);
  events::Event broken = (*other)[1];
  broken.Header.Auxiliary.ServerHint = "hint-9";
  broken.Header.Auxiliary.ServerCreationTime = broken.Header.ClientCreationTime;
  const size_t polls = Requests(kPoll).size();
  const size_t waits = WaitCount();
  server().AddPollEvent(broken);
  ASSERT_TRUE(ReadUntilPrefix("E "));
  EXPECT_EQ(NthWait(waits + 1), 3s) << "the wait after a failed store";
  EXPECT_EQ(Requests(kPoll).size(), polls + 1) << "no poll before the wait has passed";
  clock_->Advance(3s);
  ASSERT_TRUE(Eventually([&] { return Requests(kPoll).size() >= polls + 3; }));
  auto all = Requests(kPoll);
  const auto& reported = all[polls + 1];
  ASSERT_EQ(reported.query.size(), 1u);
  EXPECT_EQ(reported.query[0].first, "store-event-error");
  auto bytes = util::FromHex(reported.query[0].second);
  ASSERT_TRUE(bytes);
  auto parts = util::SplitStringToBeSigned(*bytes);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 5u);
  EXPECT_EQ((*parts)[2], broken.Footer.Hash);
  EXPECT_EQ((*parts)[3], "hint-9");
  EXPECT_TRUE(all[polls + 2].query.empty()) << "only the next poll carries the report";
  EXPECT_EQ(Acks(), acked + 1);
}

TEST_F(NotifierTest, ErrorRepliesWaitAsTheServerAsks) {
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("N1 "));
  struct Case {
    const char* name;
    loopback::Fault fault;
    std::chrono::seconds wait;
    const char* error;
  };
  const Case cases[] = {
      {"503 after 7 s", loopback::Fault::Answer(503, {{"Retry-After", "7"}, {"Error-Message", "busy"}}), 7s, "E busy"},
      {"503 with a bad Retry-After", loopback::Fault::Answer(503, {{"Retry-After", "x"}}), 3s, "E Server Error"},
      // No wait would poll again at once, round after round.
      {"503 with a negative Retry-After",
       loopback::Fault::Answer(503, {{"Retry-After", "-5"}, {"Error-Message", "later"}}), 3s,
       "E later"},
      // Far beyond what the clock holds in nanoseconds: the longest wait instead.
      {"503 with a Retry-After past the longest wait",
       loopback::Fault::Answer(
           503, {{"Retry-After", "9223372036854775807"}, {"Error-Message", "much later"}}),
       quorapp::kNotifierMaxRetryAfter, "E much later"},
      {"400", loopback::Fault::Answer(400, {{"Error-Message", "Bad Request Here"}}), 3s, "E Bad Request Here"},
      {"500", loopback::Fault::Answer(500, {{"Error-Message", "oops"}}), 3s, "E oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t waits = WaitCount();
    server().AddFault("GET", kPoll, c.fault);
    EXPECT_EQ(NthWait(waits + 1), c.wait);
    const size_t polls = Requests(kPoll).size();
    clock_->Advance(c.wait);
    ASSERT_TRUE(ReadUntilPrefix("E "));
    EXPECT_EQ(seen_.back(), c.error);
    ASSERT_TRUE(Eventually([&] { return Requests(kPoll).size() >= polls + 2; }));
  }
}

// A server that answers 503 again and again without asking for a wait: the polls go on,
// but the front end is told once, not once per round; after a reply that is taken, the
// same error is told again.
TEST_F(NotifierTest, AnErrorThatRepeatsIsToldOnce) {
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("N1 "));
  for (int episode = 0; episode < 2; ++episode) {
    SCOPED_TRACE(episode);
    const size_t polls = Requests(kPoll).size();
    server().AddFault(
        "GET", kPoll,
        loopback::Fault::Answer(503, {{"Retry-After", "0"}, {"Error-Message", "busy"}}).Times(50));
    // Each round hands its error on before the next poll: once the poll after the last
    // refusal has been answered, every error of the 50 rounds is in the queue. Fifty
    // rounds on a loaded machine take longer than the usual 20 s.
    ASSERT_TRUE(testing::Eventually(
        [&] {
          auto all = Requests(kPoll);
          size_t refused = 0;
          for (size_t i = polls; i < all.size(); ++i) {
            if (all[i].status == 503) ++refused;
            if (refused == 50 && all[i].status == 200) return true;
          }
          return false;
        },
        120s));
    int told = 0;
    while (auto item = notify_->TryReceive()) told += Describe(*item) == "E busy" ? 1 : 0;
    EXPECT_EQ(told, 1);
  }
}

TEST_F(NotifierTest, MustUpgradeAsksForOneCheckPerMatchingValue) {
  app_->ForceChecksWithoutUpdateTaskForTest();
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("N1 "));
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "updates enabled" : "updates disabled");
    quorapp::SetAutoUpdatesEnabled(enabled);
    const size_t waits = WaitCount();
    // A text of its own per round: the same error twice in a row is told once.
    const std::string first = enabled ? "Must Upgrade now" : "Must Upgrade soon";
    server().AddFault("GET", kPoll,
                      loopback::Fault::Answer(400, {{"Error-Message", first},
                                                    {"Error-Message", "other"},
                                                    {"Error-Message", "Must Upgrade"}}));
    int checks = 0;
    if (enabled) {
      for (; checks < 2; ++checks) {
        auto got = app_->forceUpdateCheckChan().ReceiveOrWake(
            {}, std::chrono::steady_clock::now() + 20s);
        ASSERT_EQ(got.woke, Woke::kValue);
      }
    }
    EXPECT_EQ(NthWait(waits + 1), 3s);
    auto extra = app_->forceUpdateCheckChan().ReceiveOrWake({}, std::chrono::steady_clock::now() + 50ms);
    EXPECT_NE(extra.woke, Woke::kValue) << "one check per matching value";
    EXPECT_EQ(checks, enabled ? 2 : 0);
    ASSERT_TRUE(ReadUntilPrefix("E " + first));
    clock_->Advance(3s);
  }
}

// An object whose update check was refused (nothing configured here) forces no check,
// whatever another object of the process set.
TEST_F(NotifierTest, AnObjectWithoutAnUpdateCheckForcesNone) {
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("N1 "));
  quorapp::SetAutoUpdatesEnabled(true);
  const size_t waits = WaitCount();
  server().AddFault("GET", kPoll, loopback::Fault::Answer(400, {{"Error-Message", "Must Upgrade"}}));
  EXPECT_EQ(NthWait(waits + 1), 3s);
  auto got = app_->forceUpdateCheckChan().ReceiveOrWake({}, std::chrono::steady_clock::now() + 50ms);
  EXPECT_NE(got.woke, Woke::kValue);
  quorapp::SetAutoUpdatesEnabled(false);
}

TEST_F(NotifierTest, ALongCycleDoesNotRefreshTheLastSyncTime) {
  MakeBob();
  MakeOrg();
  MakeChannelAndMessage();
  OpenAlice();
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));
  SendMessage("one");
  ASSERT_TRUE(ReadUntilPrefix("N6 "));
  ASSERT_TRUE(Eventually([&] { return Acks() >= 2; }));
  // The next poll is held; 120 s pass on the clock meanwhile. The cycle keeps its old
  // last-sync time, so the next reply is announced as stale.
  ASSERT_TRUE(server().WaitForHeldPolls(1));
  const size_t mark = seen_.size();
  const size_t polls = Requests(kPoll).size();
  clock_->Advance(120s);
  // The held poll ends empty; the next one is held in turn.
  ASSERT_TRUE(Eventually([&] { return Requests(kPoll).size() > polls; }));
  ASSERT_TRUE(server().WaitForHeldPolls(1));
  SendMessage("late");
  ASSERT_TRUE(ReadUntilPrefix("N6 "));
  EXPECT_GE(Find("N5 ", mark), 0) << "stale after a long cycle";
  // A short cycle refreshes it again: no notice 5 for the next reply.
  const size_t mark2 = seen_.size();
  SendMessage("soon");
  ASSERT_TRUE(ReadUntilPrefix("N6 "));
  EXPECT_EQ(Find("N5 ", mark2), -1);
}

TEST_F(NotifierTest, EntriesAreStoredWithTheirNotices) {
  MakeBob();
  MakeOrg();
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("B "));
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));
  const size_t acked = Acks();
  server().AddPollEntries({
      {"LDAPed", Bytes(1, '\1')},
      {"Unlocked", Bytes(1, '\1')},
      {"OrgPreferences", "{\"" + util::HexLower(org_) + "\":{\"color\":\"blue\"}}"},
      {"AccountPreferences", R"({"mute":"all"})"},
      {"IntegrationProfiles",
       R"([{"integrationPubId":")" + util::Base64Std(Bytes(32, 'i')) +
           R"(","content":"Y29udGVudA==","creationTime":5,"updateTime":6}])"},
  });
  ASSERT_TRUE(Eventually([&] { return Acks() > acked; }));
  ASSERT_TRUE(ReadUntilPrefix("N17 "));  // the last entry by name
  for (const char* notice : {"N16 true", "N20 ", "N21 ", "N22 "}) {
    EXPECT_GE(Find(notice), 0) << notice;
  }
  auto ldaped = store_->GetLDAPed();
  ASSERT_TRUE(ldaped);
  EXPECT_TRUE(*ldaped);
  auto prefs = app_->AccountPreferences();
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs->at("mute"), "all");
  auto profiles = app_->EnumerateIntegrationProfiles();
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  auto org_prefs = client_backend::preferences::OrgPreferences(*store_, org_);
  ASSERT_TRUE(org_prefs);
  EXPECT_EQ(org_prefs->at("color"), "blue");
}

TEST_F(NotifierTest, ServerDayRunsRetentionOnEveryChannel) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  MakeBob();
  MakeOrg();
  MakeChannelAndMessage();
  OpenAlice();
  ASSERT_TRUE(ReadUntil([](const std::string& s) { return s.starts_with("B ") && s.find('m') != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return Acks() >= 1; }));
  const size_t acked = Acks();
  container::Container day;
  day.SetUint64("server-day", 20000);
  server().AddFault("GET", kPoll, loopback::Fault::Answer(200, {}, day.MarshalToBytes()));
  ASSERT_TRUE(ReadUntilPrefix("N23 "));
  EXPECT_EQ(seen_.back(), "N23 20000");
  EXPECT_EQ(log.sink().Count("debug: calling ApplyRetentionPolicy: org = " + util::HexLower(org_) +
                             ", channel = " + util::HexLower(channel_)),
            1);
  EXPECT_EQ(Acks(), acked) << "a reply without Ack-Token is not acknowledged";
}

// Pause ends the loop and Resume starts it again, then a deauthorized device ends it. The
// refusal comes last: whether the device may poll again after a Resume depends on which
// task meets it (a transporter handler lets a Resume retry, the session's own start loop
// gives up for good), and that is a matter of timing.
TEST_F(NotifierTest, PauseStopAndDeauthorizationEndTheLoop) {
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("N1 "));
  ASSERT_TRUE(server().WaitForHeldPolls(1));
  app_->Pause();  // while the poll is held
  ASSERT_TRUE(ReadUntilPrefix("N4 notifier stop"));
  app_->Resume();
  ASSERT_TRUE(ReadUntilPrefix("N1 notifier start"));
  ASSERT_TRUE(server().WaitForHeldPolls(1));
  app_->Pause();
  app_->Resume();
  ASSERT_TRUE(ReadUntilPrefix("N1 notifier start"));
  ASSERT_TRUE(server().WaitForHeldPolls(1));

  // The server no longer takes this device: the session is refused and the loop ends.
  server().InvalidateAllSessions();
  server().AddFault("POST", "action/account/authenticate-device",
                    loopback::Fault::Answer(400, {{"Error-Message", "This device is deauthorized"}})
                        .Times(100));
  ASSERT_TRUE(ReadUntilPrefix("N4 notifier stop"));
  server().ClearFaults();
  EXPECT_TRUE(app_->Stop());
}

TEST_F(NotifierTest, StopWhileAPollIsHeldEndsTheLoop) {
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("N1 notifier start"));
  ASSERT_TRUE(server().WaitForHeldPolls(1));
  ASSERT_TRUE(app_->Stop());
  ASSERT_TRUE(ReadUntilPrefix("N4 notifier stop"));
}

TEST_F(NotifierTest, AReplyStoredWhileStartUpRunsArrivesAfterItReturns) {
  MakeBob();
  MakeOrg();
  // Inside StartUp: wait until the first reply is stored and acknowledged, then hand on a
  // marker outside any phase. The reply's rows are held until StartUp returns.
  app_->SetStartUpHookForTest([&](client_backend::ClientBackend& backend, seq::Sequencer&) {
    EXPECT_TRUE(Eventually([&] { return Acks() >= 1; }));
    backend.Notify(NotifyEvent{99, "marker"});
  });
  OpenAlice();
  ASSERT_TRUE(ReadUntilPrefix("B "));
  const int marker = Find("N99 marker");
  ASSERT_GE(marker, 0);
  EXPECT_LT(marker, Find("B "));
}

}  // namespace
}  // namespace quor::apptesting
