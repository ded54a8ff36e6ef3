// The preference reactor over a real store: which join requests it accepts, whom it adds
// to which channels, and that its queue never holds up the store. The membership
// operations are a recording fake; the organisation, channel and member rows a case needs
// are written into the store directly (the reactor only reads them), and the accounts are
// real ones seeded on the loopback server.

#include "quorapp/app/reactor.h"

#include "quorapp/client_backend/preferences/preferences.h"
#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace quor::quorapp {
namespace {

using client_backend::OrgJoinRequestRow;
using client_backend::OrgMemberEventRow;

// Records every call as "org <member> <state>" / "channel <channel> <member> <state>",
// ids by their first byte.
class RecordingMembers final : public MemberAdder {
 public:
  Result<void> OrgAddMember(const Bytes& org, const Bytes& member, uint8_t state) override {
    std::unique_lock lock(mu_);
    // The call is recorded before the possible wait, so a held call already counts when Take reads
    // the list.
    calls.push_back("org " + Short(member) + " " + static_cast<char>(state));
    (void)org;
    if (block_) {
      // The count rises under mu_ before the notify, so AwaitBlocked can't miss it, whether it
      // starts waiting earlier or later.
      ++blocked_;
      changed_.notify_all();
      // Waiting gives up mu_, which lets AwaitBlocked, Take and Release run while this call is
      // held; a plain sleep under the lock would deadlock the test.
      changed_.wait(lock, [&] { return !block_; });
    }
    return Ok();
  }
  Result<void> ChannelAddMember(const Bytes& org, const Bytes& channel, const Bytes& member,
                                uint8_t state) override {
    std::lock_guard lock(mu_);
    (void)org;
    calls.push_back("channel " + Short(channel) + " " + Short(member) + " " +
                    static_cast<char>(state));
    return Ok();
  }
  // Two hex digits stand for an id, so a channel of 32 bytes 0xa1 is recorded as "a1"; ids that
  // share a first byte look the same in the recorded calls.
  static std::string Short(const Bytes& id) { return util::HexLower(id.substr(0, 1)); }

  void Block() {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    block_ = false;
    changed_.notify_all();
  }
  // Gives up with false after 20 seconds instead of hanging. The count it checks never falls, so
  // it stays true after Release as well.
  bool AwaitBlocked() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return blocked_ > 0; });
  }
  // Hands over the recorded calls and leaves the list empty, so each case in a loop sees its own
  // calls and no earlier ones.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls, {});
  }

  std::vector<std::string> calls;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool block_ = false;
  int blocked_ = 0;
};

// The reactor under test works on alice's store, so alice is the local account and the other three
// are the requesters and members it decides about. Most tests call React directly on the test's
// thread; only the backlog test runs the task with a queue.
class ReactorTest : public loopback::LoopbackServerTest {
 protected:
  void SetUp() override {
    LoopbackServerTest::SetUp();
    // The names cover the ways a domain check can go: a match, a match in another case, no "@" at
    // all, and a domain that is not listed.
    for (auto [name, slot] : {std::pair{"alice@example.com", &alice_}, {"Bob@EXAMPLE.com", &bob_},
                              {"carol", &carol_}, {"dave@other.org", &dave_}}) {
      auto a = loopback::TestAccount::Create(server(), ClientOptions(), name);
      ASSERT_TRUE(a) << a.error().Text();
      *slot = std::move(*a);
    }
    // The reactor looks requesters and members up by account hash in alice's store, so the others
    // have to be known there first. The "unknown account" case uses a hash that was never learned.
    for (auto* other : {bob_.get(), carol_.get(), dave_.get()}) ASSERT_TRUE(alice_->Learn(*other));
    // An aliasing pointer with an empty owner: it points at alice's store but keeps nothing alive
    // and deletes nothing. alice_ must therefore outlive store_ and each copy of it, including the
    // reactor's.
    store_ = std::shared_ptr<client_backend::ClientBackend>(std::shared_ptr<void>(),
                                                             &alice_->store());
    reactor_.emplace(store_, members_);
  }
  void TearDown() override {
    // The reactor and store_ go before alice_, because both point into her store without owning
    // it; the accounts go before the base class takes down what they were created on.
    reactor_.reset();
    store_.reset();
    alice_.reset();
    bob_.reset();
    carol_.reset();
    dave_.reset();
    LoopbackServerTest::TearDown();
  }

  // A failed ASSERT in here returns from this helper only; the calling test is marked failed but
  // runs on.
  void Exec(const std::string& sql, dbutil::Args args = {}) {
    auto tx = store_->StartWriteTransaction();
    ASSERT_TRUE(tx);
    auto done = (*tx)->Exec(sql, args);
    EXPECT_TRUE(done) << sql << ": " << done.error().Text();
    ASSERT_TRUE((*tx)->Close());
  }
  // Replaces the stored value by deleting first. With nullopt no row is left at all, which is how
  // a case expresses "preference not set".
  void SetPref(std::string_view item, std::optional<std::string> value) {
    Exec("delete from org_preferences where org = ? and item = ?",
         {dbutil::Blob(org_), dbutil::Text(item)});
    if (value) {
      Exec("insert into org_preferences (org, item, content) values (?, ?, ?)",
           {dbutil::Blob(org_), dbutil::Text(item), dbutil::Text(*value)});
    }
  }
  // A channel row of `org` and, when `own_state` is given, the local account's member
  // event in it.
  void AddChannel(const Bytes& channel, const Bytes& org, std::optional<char> own_state) {
    Exec("insert into channel (id, parent, client_creation_time, creation_time) values (?, ?, 1, 1)",
         {dbutil::Blob(channel), dbutil::Blob(org)});
    if (own_state) AddChannelMember(channel, alice_->AccountHash(), *own_state);
  }
  void AddChannelMember(const Bytes& channel, const Bytes& account, char state) {
    // A 32-byte id: 31 copies of the row counter, then the channel's first byte. The first row of
    // a test, for channel 0xa1, gets 31 bytes 0x01 and then 0xa1. The counter fills one byte, so
    // it repeats after 256 rows.
    const Bytes id = Bytes(31, static_cast<char>(++rows_)) + channel.substr(0, 1);
    Exec("insert into channel_member_event (id, parent, last_msg_categories, client_creation_time, "
         "state, creation_time, account) values (?, ?, '', 1, ?, 1, ?)",
         {dbutil::Blob(id), dbutil::Blob(channel), dbutil::Blob(std::string(1, state)),
          dbutil::Blob(account)});
  }
  void AddJoinRequest(const Bytes& requester) {
    const Bytes id = Bytes(32, static_cast<char>(++rows_));
    Exec("insert into org_join_request (id, parent, client_creation_time, creation_time, author) "
         "values (?, ?, 1, 1, ?)",
         {dbutil::Blob(id), dbutil::Blob(org_), dbutil::Blob(requester)});
  }
  void AddOrgMember(const Bytes& account, char state) {
    const Bytes id = Bytes(32, static_cast<char>(++rows_));
    Exec("insert into org_member_event (id, parent, client_creation_time, state, creation_time, "
         "account) values (?, ?, 1, ?, 1, ?)",
         {dbutil::Blob(id), dbutil::Blob(org_), dbutil::Blob(std::string(1, state)),
          dbutil::Blob(account)});
  }

  // The row is built in memory only and goes straight to React, so the stored join requests stay
  // untouched and a rescan would not find it.
  std::shared_ptr<OrgJoinRequestRow> JoinRequest(const Bytes& requester) const {
    auto row = std::make_shared<OrgJoinRequestRow>();
    row->Id = Bytes(32, 'j');
    row->Parent = org_;
    row->Author = requester;
    return row;
  }
  // `created` is what the reactor weighs against the creation time of the auto-add preference; the
  // author is bob, so an event about alice is ignored because of its account, not its author.
  std::shared_ptr<OrgMemberEventRow> MemberEvent(const Bytes& account, const char* state,
                                                 uint64_t created) const {
    auto row = std::make_shared<OrgMemberEventRow>();
    row->Id = Bytes(32, 'e');
    row->Parent = org_;
    row->Account = account;
    row->Author = bob_->AccountHash();
    row->State = state;
    row->Creation_time = created;
    return row;
  }
  static client_backend::Notification Batch(std::shared_ptr<client_backend::Row> row) {
    return client_backend::RowBatch{{std::move(row)}};
  }

  loopback::StoreDirs dirs_;
  std::unique_ptr<loopback::TestAccount> alice_, bob_, carol_, dave_;
  std::shared_ptr<client_backend::ClientBackend> store_;
  RecordingMembers members_;
  std::optional<PreferenceReactor> reactor_;
  Bytes org_ = Bytes(32, '\x0a');
  int rows_ = 0;
};

TEST_F(ReactorTest, JoinRequestsByPreference) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  const std::string domains = R"({"DomainMatches":["example.COM"]})";
  struct Case {
    const char* name;
    std::optional<std::string> pref;
    loopback::TestAccount* requester;
    bool accepted;
    const char* logged;  // a line the case must log, or empty
  };
  const Case cases[] = {
      {"any", "any", carol_.get(), true, ""},
      {"listed domain, other case", domains, bob_.get(), true, ""},
      {"other domain", domains, dave_.get(), false, ""},
      {"no @", domains, carol_.get(), false, "debug: Reactor: Username is not email address"},
      {"not JSON", "{nope", bob_.get(), false,
       "Reactor: Error reactToOJR failed: error: Reactor: Error parsing {nope auto accept join "
       "request: "},
      {"no DomainMatches", R"({"Other":["example.com"]})", bob_.get(), false, ""},
      {"no preference", std::nullopt, bob_.get(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs for each case, so the last one, without a preference, also removes the value its
    // predecessor stored.
    SetPref(kAutoAcceptJoinRequests, c.pref);
    log.sink().Clear();
    reactor_->React(Batch(JoinRequest(c.requester->AccountHash())));
    std::vector<std::string> want;
    if (c.accepted) want.push_back("org " + RecordingMembers::Short(c.requester->AccountHash()) + " m");
    EXPECT_EQ(members_.Take(), want);
    // An empty expectation means that the log is not checked, not that nothing may be logged.
    if (*c.logged != '\0') EXPECT_TRUE(log.sink().Contains(c.logged)) << c.logged;
  }
}

TEST(DomainMatch, TakesTheDomainAfterTheOnlyAt) {
  EXPECT_TRUE(domainMatch({"Example.com"}, "x@EXAMPLE.COM"));
  EXPECT_FALSE(domainMatch({"example.com"}, "x@y@example.com"));
  EXPECT_FALSE(domainMatch({"example.com"}, "x@"));
  EXPECT_FALSE(domainMatch({}, "x@example.com"));
}

TEST_F(ReactorTest, APreferenceChangeAcceptsOnlyRequestersWithoutAMemberEvent) {
  AddJoinRequest(bob_->AccountHash());
  AddOrgMember(bob_->AccountHash(), 'b');  // any member event counts, removed too
  AddJoinRequest(carol_->AccountHash());
  SetPref(kAutoAcceptJoinRequests, "any");
  // The rescan goes organisation by organisation, so org_ needs a row of its own here; the tests
  // that hand over row batches do without one.
  Exec("insert into org (id, name, client_creation_time, creation_time) values (?, 'team', 1, 1)",
       {dbutil::Blob(org_)});
  reactor_->React(client_backend::NotifyEvent{client_backend::kAccountPreferencesStored, ""});
  EXPECT_TRUE(members_.Take().empty()) << "only notice 20 rescans";
  reactor_->React(client_backend::NotifyEvent{client_backend::kOrgPreferencesStored, ""});
  EXPECT_EQ(members_.Take(),
            (std::vector<std::string>{"org " + RecordingMembers::Short(carol_->AccountHash()) + " m"}));
}

TEST_F(ReactorTest, NewMembersJoinTheListedChannels) {
  testing::LogCapture log(testing::CaptureSink::Form::kBody);
  const Bytes admin(32, '\xa1'), member(32, '\xb2'), removed(32, '\xc3'), elsewhere(32, '\xd4'),
      missing(32, '\xe5');
  // This channel meets each condition: alice is its admin, it belongs to org_ and carol has no
  // event in it. Each of the others breaks one condition, and `missing` has no row.
  AddChannel(admin, org_, 'a');
  AddChannel(member, org_, 'm');
  AddChannel(removed, org_, 'a');
  // A member event with state 'b' still counts as an earlier one, so carol is not put back into a
  // channel she was removed from.
  AddChannelMember(removed, carol_->AccountHash(), 'b');
  AddChannel(elsewhere, Bytes(32, '\x0b'), 'a');
  auto part = std::make_shared<events::EventPartAutoAddToChannel>();
  part->ChannelHashIDs = {admin, member, removed, elsewhere, missing};
  events::EventHeader header;
  header.ParentHash = org_;
  // The dividing line for the cases below: a member event created at 4000 is older than the
  // preference and is skipped, one created at 6000 is acted on.
  header.ClientCreationTime = 5000;
  header.AuthorHash = alice_->KeyRingHash();
  events::Event pref(part, header);
  SetPref(client_backend::preferences::kAutoAddToChannels, util::UserStrFromID(pref.Serialize()));

  struct Case {
    const char* name;
    Bytes account;
    const char* state;
    uint64_t created;
    std::vector<std::string> calls;
    const char* logged;
  };
  const std::string carol = RecordingMembers::Short(carol_->AccountHash());
  // "newer" has to stay last, because the checks after the loop read the log lines it leaves
  // behind.
  const Case cases[] = {
      {"own member event", alice_->AccountHash(), "m", 6000, {},
       "Reactor: ignoring org member event: local account"},
      {"removed", carol_->AccountHash(), "b", 6000, {},
       "Reactor: Error reactToOME failed: ignoring org emember event: banned"},
      {"older than the preference", carol_->AccountHash(), "m", 4000, {},
       "Reactor: skip add "},
      {"unknown account", Bytes(32, '\x77'), "m", 6000, {}, "FindAccountByHash() failed"},
      {"newer", carol_->AccountHash(), "m", 6000, {"channel a1 " + carol + " m"},
       "Reactor: skipping channel "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink().Clear();
    reactor_->React(Batch(MemberEvent(c.account, c.state, c.created)));
    EXPECT_EQ(members_.Take(), c.calls);
    EXPECT_TRUE(log.sink().Contains(c.logged)) << c.logged;
  }
  // The skipped channels of the last case, each for its reason.
  for (const char* reason : {"we are not admin", "account already added", "not parent",
                             "FindChannelByHash() failed"}) {
    EXPECT_TRUE(log.sink().Contains(reason)) << reason;
  }
}

TEST_F(ReactorTest, ABacklogNeverMakesTheStoreWait) {
  // The reactor is stuck in a membership operation while the store hands on far more items
  // than a bounded queue would hold: every Notify returns at once all the same.
  auto queue = std::make_shared<client_backend::NotificationQueue>(kReactorQueueCapacity);
  // Registered before the task starts, so the join request sent below lands in the queue even if
  // the thread has not run yet.
  store_->RegisterNotificationChannel(queue);
  SetPref(kAutoAcceptJoinRequests, "any");
  // Set before the task exists, so the very first membership call is held.
  members_.Block();
  std::stop_source halt;
  std::thread task([&] { StartReactor(halt.get_token(), queue, store_, members_); });
  store_->Notify(Batch(JoinRequest(carol_->AccountHash())));
  // From here on the reactor is inside OrgAddMember and takes nothing from its queue, so
  // everything sent afterwards piles up.
  ASSERT_TRUE(members_.AwaitBlocked());
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    // Notice 21 does not trigger a rescan, so the backlog adds no membership calls to the one
    // counted at the end.
    for (int i = 0; i < 5000; ++i) store_->Notify(client_backend::NotifyEvent{21, ""});
    Exec("insert into org (id, name, client_creation_time, creation_time) values (?, 'team', 1, 1)",
         {dbutil::Blob(Bytes(32, '\x0c'))});  // a commit goes through as well
    sent = true;
  });
  testing::Eventually([&] { return sent.load(); });
  // EXPECT rather than ASSERT: returning here would skip the release and the joins, and destroying
  // a joinable std::thread ends the whole process.
  EXPECT_TRUE(sent) << "the store waited for the reactor";
  members_.Release();  // (frees a sender that waits, so that the test ends either way)
  sender.join();
  // Comes after Release because a stop request does not wake the fake's wait; with the call still
  // held, joining the task would never return.
  halt.request_stop();
  task.join();
  EXPECT_EQ(members_.Take().size(), 1u);
}

}  // namespace
}  // namespace quor::quorapp
