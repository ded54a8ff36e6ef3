// Message deletion, retention policies and read markers through two application objects
// (alice and bob, each with its notifier polling) against the loopback server. Messages are
// put into the channel by posting message events through the author's own transporter.

#include "quorapp/app/messages/message_event_request.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/events/serialize.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <variant>

namespace quor::apptesting {
namespace {

using loopback::Fault;
using namespace std::chrono_literals;

constexpr int32_t kUnlimited = 2147483647;

class MessageOpsTest : public AppTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.poll_hold = std::chrono::milliseconds(200);
    return o;
  }
  // Whether SetUp makes the organisation and the channel with bob in both.
  virtual bool MakeChannel() const { return true; }

  void SetUp() override {
    AppTest::SetUp();
    alice_notify_ = Open();
    ASSERT_TRUE(alice_notify_);
    alice_store_ = *app_->backendFor("test");
    auto bob = MakeLocalAccount(server(), secrets_, "bob");
    ASSERT_TRUE(bob) << bob.error().Text();
    bob_ = std::move(*bob);
    bob_app_ = NewApp();
    ASSERT_TRUE(bob_app_);
    auto opened = bob_app_->StartUp(bob_.id);
    ASSERT_TRUE(opened) << opened.error().Text();
    bob_notify_ = *opened;
    bob_store_ = *bob_app_->backendFor("test");
    if (!MakeChannel()) return;

    ASSERT_TRUE(alice_store_->StoreEventBucket({bob_.seeded.Account(), bob_.seeded.KeyRing()}));
    auto org = app_->NewOrg("acme", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
    ASSERT_TRUE(org) << org.error().Text();
    org_ = *org;
    auto channel = app_->NewChannel(org_, {}, "team", {bob_.seeded.Account().Footer.Hash}, false);
    ASSERT_TRUE(channel) << channel.error().Text();
    channel_ = *channel;
    // Bob's notifier brings the channel with his share of its key.
    ASSERT_TRUE(testing::Eventually([&] {
      auto row = bob_store_->FindChannelRowByHash(channel_);
      return row && (*row)->Id == channel_ && bob_store_->LatestSessionKeyRow(**row).has_value();
    }));
  }
  void TearDown() override {
    if (bob_app_) (void)bob_app_->Stop();
    AppTest::TearDown();
    bob_app_.reset();
  }

  // Posts a text message of `app`'s account through its transporter and stores the
  // confirmed copy in its store, as sending does. Its id.
  Bytes Post(quorapp::quorAppImpl& app, client_backend::ClientBackend& store,
             std::string_view text) {
    auto ring = store.MyKeyRingRow();
    EXPECT_TRUE(ring);
    auto message = loopback::TestAccount::TextMessageOn(store, (*ring)->Id, channel_, text);
    EXPECT_TRUE(message) << message.error().Text();
    if (!message) return {};
    auto org_row = store.FindOrgRowByHash(org_);
    auto channel_row = store.FindChannelRowByHash(channel_);
    transport::HTTPTaskArgs args;
    args.API = "send-message";
    args.Method = "POST";
    args.OrgHashID = org_;
    args.OrgServerHint = (*org_row)->Server_hint;
    args.ChannelHashID = channel_;
    args.ChannelServerHint = (*channel_row)->Server_hint;
    args.EventBucket = {*message};
    args.ExtraHeaders["Push-Notifications"] = quorapp::NoPushNotifications();
    args.Backend = &store;
    auto reply = app.transporter().NewForegroundTask(args);
    EXPECT_TRUE(reply && reply->StatusCode == 200);
    if (!reply || reply->StatusCode != 200) return {};
    Bytes body;
    EXPECT_TRUE(util::ReadAll(*reply->Body, body));
    auto back = events::UnmarshalEventBucket(body, &store);
    EXPECT_TRUE(back && back->size() == 1);
    message->Header.Auxiliary = (*back)[0].Header.Auxiliary;
    EXPECT_TRUE(store.StoreEventBucket({*message}));
    return message->Footer.Hash;
  }
  Bytes AlicePosts(std::string_view text) { return Post(*app_, *alice_store_, text); }
  Bytes BobPosts(std::string_view text) { return Post(*bob_app_, *bob_store_, text); }

  std::shared_ptr<client_backend::MessageRow> Message(client_backend::ClientBackend& store,
                                                      const Bytes& id) {
    auto row = store.FindMessageRowByHash(id, channel_);
    return row ? *row : nullptr;
  }
  // Waits until `store` holds message `id`.
  bool Holds(client_backend::ClientBackend& store, const Bytes& id) {
    return testing::Eventually([&] { return Message(store, id) != nullptr; });
  }
  // The regular messages `store` holds in the channel.
  size_t RegularMessages(client_backend::ClientBackend& store) {
    auto rows = store.EnumerateMessages(channel_, {});
    EXPECT_TRUE(rows) << rows.error().Text();
    size_t n = 0;
    if (rows) {
      for (const auto& r : *rows) n += r->Category == events::MessageCategoryRegular ? 1 : 0;
    }
    return n;
  }
  size_t Requests(std::string_view action) {
    size_t n = 0;
    for (const loopback::LoggedRequest& r : server().Log()) {
      n += r.target.find(action) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The messages of `category` the server accepted, in order (deletions and policies
  // arrive wrapped).
  std::vector<events::Event> Accepted(events::MessageCategory category) {
    std::vector<events::Event> out;
    for (events::Event& e : server().Events()) {
      const auto* m = e.As<events::EventPartMessage>();
      if (m != nullptr && m->Category == category) out.push_back(std::move(e));
    }
    return out;
  }
  // Reads `notify` until a notice with `code` arrives; its text, or "" after 20 s.
  static std::string NoticeText(const quorapp::NotifyChan& notify, int code) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      auto item = notify->ReceiveUntil(std::chrono::steady_clock::now() + 100ms);
      if (!item) continue;
      if (const auto* n = std::get_if<client_backend::NotifyEvent>(&*item);
          n != nullptr && n->EventCode == code) {
        return n->Text;
      }
    }
    return "";
  }

  LocalAccount bob_;
  std::shared_ptr<quorapp::quorAppImpl> bob_app_;
  quorapp::NotifyChan alice_notify_, bob_notify_;
  std::shared_ptr<client_backend::ClientBackend> alice_store_, bob_store_;
  Bytes org_, channel_;
};

// ---- deletion ----

TEST_F(MessageOpsTest, DeletionTakesExactlyOneMessage) {
  const Bytes m = AlicePosts("one");
  const std::vector<std::vector<Bytes>> lists = {{}, {m, m}};
  const size_t before = Requests("send-message");
  for (const auto& list : lists) {
    auto deleted = app_->MarkMessagesDeleted(org_, channel_, list);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().Text(),
              "MarkMessagesDeleted can only handle 1 message: found " + std::to_string(list.size()));
  }
  EXPECT_EQ(Requests("send-message"), before);
}

TEST_F(MessageOpsTest, OwnMessagesAndAsAdminOthersAreDeletedForEverybody) {
  const Bytes own = AlicePosts("mine");
  ASSERT_TRUE(Holds(*bob_store_, own));
  const Bytes bobs = BobPosts("his");
  ASSERT_TRUE(Holds(*alice_store_, bobs));

  // A plain member may not delete another's message: the server's rules refuse it. (New
  // channel members are admins: bob is made a plain member first.)
  ASSERT_TRUE(app_->NewChannelMemberState(org_, channel_, bob_.seeded.Account().Footer.Hash, 'm'));
  ASSERT_TRUE(testing::Eventually([&] {
    auto row = bob_store_->FindChannelRowByHash(channel_);
    auto last = bob_store_->LastMemberEventRow(**row);
    return last && (*last)->State == "m";
  }));
  auto refused = bob_app_->MarkMessagesDeleted(org_, channel_, {own});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Text().empty());
  EXPECT_FALSE(Message(*bob_store_, own)->IsDeleted());

  for (const Bytes& id : {own, bobs}) {
    auto deleted = app_->MarkMessagesDeleted(org_, channel_, {id});
    ASSERT_TRUE(deleted) << deleted.error().Text();
    EXPECT_TRUE(Message(*alice_store_, id)->IsDeleted());
  }
  // The deletion went out wrapped, with the empty notification list.
  const loopback::LoggedRequest last = [&] {
    loopback::LoggedRequest out;
    for (auto& r : server().Log()) {
      if (r.target.find("send-message") != std::string::npos) out = r;
    }
    return out;
  }();
  bool header = false;
  for (const auto& [name, value] : last.headers) header |= name == "Push-Notifications" && value == "AA==";
  EXPECT_TRUE(header);
  // Bob's notifier brings both deletions: both messages emptied on his device too.
  EXPECT_TRUE(testing::Eventually([&] {
    return Message(*bob_store_, own)->IsDeleted() && Message(*bob_store_, bobs)->IsDeleted();
  }));
  const auto deletions = Accepted(events::MessageCategoryMessageDeletion);
  ASSERT_EQ(deletions.size(), 2u);
  EXPECT_TRUE(deletions[0].Header.PrevHash.empty());
  EXPECT_TRUE(server().Violations().empty());
}

TEST_F(MessageOpsTest, DeletionRepliesOfOneEventAndConflicts) {
  const Bytes a = AlicePosts("a");
  const Bytes b = AlicePosts("b");
  // The server answers the one event alone: taken as a bucket of one, stored.
  server().AddFault("POST", "action/account/send-message",
                    Fault::Reshaped({.first_event_alone = true}));
  auto one = app_->MarkMessagesDeleted(org_, channel_, {a});
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_TRUE(Message(*alice_store_, a)->IsDeleted());

  // A 409 is not sent again.
  const size_t before = Requests("send-message");
  server().AddFault("POST", "action/account/send-message", Fault::Answer(409, {}, "conflict"));
  auto conflict = app_->MarkMessagesDeleted(org_, channel_, {b});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Text().starts_with("not implemented HTTPResponse: (409)"))
      << conflict.error().Text();
  EXPECT_EQ(Requests("send-message"), before + 1);
  EXPECT_FALSE(Message(*alice_store_, b)->IsDeleted());
}

// ---- retention ----

TEST_F(MessageOpsTest, ServerDayAppliesThePolicyOnEveryDevice) {
  ASSERT_TRUE(app_->SetChannelRetentionPolicy(org_, channel_, kUnlimited, 2));
  Bytes last;
  for (const char* text : {"1", "2", "3", "4"}) last = AlicePosts(text);
  ASSERT_TRUE(Holds(*bob_store_, last));
  // Bob's store has the policy too (it came before the messages).
  ASSERT_EQ(RegularMessages(*alice_store_), 4u);
  ASSERT_EQ(RegularMessages(*bob_store_), 4u);

  // The next UTC midnight: every message is of an earlier day.
  const uint64_t day_ms = 86400000;
  const uint64_t now_ms = static_cast<uint64_t>(quortime::CurrentMillisecondsSinceUnix());
  const uint64_t next_day = (now_ms / day_ms + 1) * day_ms;
  server().AddServerDay({app_->AccountPubID(), bob_.seeded.Account().Footer.Hash}, next_day);
  EXPECT_EQ(NoticeText(alice_notify_, 23), std::to_string(next_day));
  EXPECT_EQ(NoticeText(bob_notify_, 23), std::to_string(next_day));
  EXPECT_EQ(RegularMessages(*alice_store_), 2u);
  EXPECT_EQ(RegularMessages(*bob_store_), 2u);
  EXPECT_NE(Message(*bob_store_, last), nullptr);
}

TEST_F(MessageOpsTest, PoliciesFollowTheStoredChainAndUnlimitedReplacesALimit) {
  // No earlier policy: an empty previous hash.
  auto none = quorapp::getLatestRetentionPolicyMessageHashID(*alice_store_, channel_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(app_->SetChannelRetentionPolicy(org_, channel_, 30, 1));
  // The previous hash of the next policy is the chain end the rules check against: this
  // store keeps policies in their own table, not among the channel's messages, so the
  // chain of category 10001 stays without an end and the second policy starts from empty
  // as well (naming the first would make every device refuse it).
  auto chain_end = quorapp::getLatestRetentionPolicyMessageHashID(*alice_store_, channel_);
  ASSERT_TRUE(chain_end) << chain_end.error().Text();
  ASSERT_TRUE(app_->SetChannelRetentionPolicy(org_, channel_, kUnlimited, kUnlimited));
  const auto policies = Accepted(events::MessageCategoryChannelRetentionPolicy);
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_TRUE(policies[0].Header.PrevHash.empty());
  EXPECT_EQ(policies[1].Header.PrevHash, *chain_end);
  for (const events::Event& p : policies) {
    EXPECT_TRUE(alice_store_->FindChannelRetentionPolicyRowByHash(p.Footer.Hash));
    EXPECT_TRUE(testing::Eventually(
        [&] { return bob_store_->FindChannelRetentionPolicyRowByHash(p.Footer.Hash).has_value(); }));
  }

  // The unlimited policy replaced the limit of one message.
  for (const char* text : {"1", "2", "3"}) AlicePosts(text);
  const uint64_t day_ms = 86400000;
  const uint64_t now_ms = static_cast<uint64_t>(quortime::CurrentMillisecondsSinceUnix());
  server().AddServerDay({app_->AccountPubID()}, (now_ms / day_ms + 1) * day_ms);
  ASSERT_FALSE(NoticeText(alice_notify_, 23).empty());
  EXPECT_EQ(RegularMessages(*alice_store_), 3u);
}

TEST_F(MessageOpsTest, NegativeLimitsAreRefusedBeforeSending) {
  const size_t before = Requests("send-message");
  struct Case {
    int32_t days, messages;
    const char* text;
  };
  for (const Case& c : {Case{-1, 5, "Invalid eventPart.MaxDays: -1"},
                        Case{5, -1, "Invalid eventPart.MaxMessages: -1"}}) {
    auto set = app_->SetChannelRetentionPolicy(org_, channel_, c.days, c.messages);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), c.text);
  }
  EXPECT_EQ(Requests("send-message"), before);
}

TEST_F(MessageOpsTest, AFailedPolicyLookupFailsInsteadOfStartingAChain) {
  ASSERT_TRUE(app_->SetChannelRetentionPolicy(org_, channel_, 30, kUnlimited));
  auto row = alice_store_->FindChannelRowByHash(channel_);
  ASSERT_TRUE(row);
  const std::string schema = alice_store_->GetMessageSchema(**row);
  {
    auto tx = alice_store_->StartWriteTransactionForChannel(schema);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("alter table " + schema + ".message rename to message_gone", {}));
    ASSERT_TRUE((*tx)->Close());
  }
  const size_t before = Requests("send-message");
  auto set = app_->SetChannelRetentionPolicy(org_, channel_, 7, kUnlimited);
  ASSERT_FALSE(set);
  EXPECT_EQ(Requests("send-message"), before);
}

// ---- read marker ----

TEST_F(MessageOpsTest, ReadMarkerIsSetReadAndRepeated) {
  auto none = app_->GetChannelReadHWM(org_, channel_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("GetChannelReadHWM failed to get HWM: "))
      << none.error().Text();

  const Bytes m1 = AlicePosts("1");
  const Bytes m2 = AlicePosts("2");
  const Bytes m3 = AlicePosts("3");
  ASSERT_TRUE(app_->SetChannelReadHWM(org_, channel_, m1));
  auto mark = app_->GetChannelReadHWM(org_, channel_);
  ASSERT_TRUE(mark) << mark.error().Text();
  EXPECT_EQ((*mark)->Device, alice_.seeded.Device().Footer.Hash);
  EXPECT_EQ((*mark)->Message, m1);
  auto row = alice_store_->FindChannelRowByHash(channel_);
  auto unread = alice_store_->UnreadCount(**row);
  ASSERT_TRUE(unread);
  EXPECT_EQ(*unread, 2);

  // The same mark again: the server's "Duplicate entry" counts as done.
  const size_t before = Requests("set-channel-read-hwm");
  auto again = app_->SetChannelReadHWM(org_, channel_, m1);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Requests("set-channel-read-hwm"), before + 1);
  int status = 0;
  for (const auto& r : server().Log()) {
    if (r.target.find("set-channel-read-hwm") != std::string::npos) status = r.status;
  }
  EXPECT_EQ(status, 400);

  // Other texts, and another status, reach the caller.
  struct Case {
    Fault fault;
    std::string prefix;
  };
  const Case cases[] = {
      {Fault::Answer(400, {{"Error-Message", "duplicate entry"}}), "duplicate entry"},
      {Fault::Answer(400, {{"Error-Message", "Lock"}}), "Lock"},
      {Fault::Answer(409, {}, "conflict"), "not implemented HTTPResponse: (409)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    server().AddFault("POST", "action/account/set-channel-read-hwm", c.fault);
    auto failed = app_->SetChannelReadHWM(org_, channel_, m2);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Text().starts_with(c.prefix)) << failed.error().Text();
  }

  // The mark reaches only alice's devices.
  ASSERT_TRUE(app_->SetChannelReadHWM(org_, channel_, m3));
  ASSERT_TRUE(server().WaitForHeldPolls(2));
  auto bobs = bob_app_->GetChannelReadHWM(org_, channel_);
  EXPECT_FALSE(bobs);
}

// The message is not looked up: a mark of a message this device does not hold is sent, and
// kept once the server has it.
TEST_F(MessageOpsTest, AMarkForAMessageNotHeldIsSentAllTheSame) {
  const Bytes unknown(32, 'x');
  const size_t before = Requests("set-channel-read-hwm");
  auto set = app_->SetChannelReadHWM(org_, channel_, unknown);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(Requests("set-channel-read-hwm"), before + 1);
  auto mark = app_->GetChannelReadHWM(org_, channel_);
  ASSERT_TRUE(mark) << mark.error().Text();
  EXPECT_EQ((*mark)->Message, unknown);
}

TEST_F(MessageOpsTest, UnreadCountIsZeroOnceRetentionRemovedTheMarkedMessage) {
  ASSERT_TRUE(app_->SetChannelRetentionPolicy(org_, channel_, kUnlimited, 1));
  const Bytes first = AlicePosts("1");
  AlicePosts("2");
  AlicePosts("3");
  ASSERT_TRUE(app_->SetChannelReadHWM(org_, channel_, first));
  auto row = alice_store_->FindChannelRowByHash(channel_);
  ASSERT_EQ(*alice_store_->UnreadCount(**row), 2);
  const uint64_t day_ms = 86400000;
  const uint64_t now_ms = static_cast<uint64_t>(quortime::CurrentMillisecondsSinceUnix());
  server().AddServerDay({app_->AccountPubID()}, (now_ms / day_ms + 1) * day_ms);
  ASSERT_FALSE(NoticeText(alice_notify_, 23).empty());
  EXPECT_EQ(Message(*alice_store_, first), nullptr);
  EXPECT_EQ(*alice_store_->UnreadCount(**row), 0);
}

// ---- two accounts from the start ----

class TwoAccountScenarioTest : public MessageOpsTest {
 protected:
  bool MakeChannel() const override { return false; }
};

// Alice and bob, each through an application object of its own with its notifier polling.
// Left out, for want of SendMessage: the attachment named in alice's message (its
// "Attachments" entry in bob's copy), and the key rotation that sending after a removal
// makes by itself (done here with RotateChannelSessionKey).
TEST_F(TwoAccountScenarioTest, TwoAccountsShareAChannelUntilOneIsRemoved) {
  const Bytes bob_account = bob_.seeded.Account().Footer.Hash;
  // 1. Organisation, join request, admission, channel.
  auto org = app_->NewOrg("acme", {});
  ASSERT_TRUE(org) << org.error().Text();
  org_ = *org;
  ASSERT_TRUE(bob_app_->NewOrgJoinRequest(org_));
  ASSERT_TRUE(testing::Eventually([&] {
    auto requests = app_->EnumerateOrgJoinRequests(org_);
    return requests && requests->size() == 1;
  }));
  ASSERT_TRUE(app_->OrgAddMember(org_, bob_account, 'm'));
  auto channel = app_->NewChannel(org_, {}, "team", {}, false);
  ASSERT_TRUE(channel) << channel.error().Text();
  channel_ = *channel;
  ASSERT_TRUE(app_->ChannelAddMember(org_, channel_, bob_account, 'm'));
  ASSERT_TRUE(testing::Eventually([&] {
    auto row = bob_store_->FindChannelRowByHash(channel_);
    return row && bob_store_->LatestSessionKeyRow(**row).has_value();
  }));

  // 2. An attachment uploaded in full, and a message.
  auto attachment = app_->NewAttachmentBytes(org_, "quarterly figures");
  ASSERT_TRUE(attachment) << attachment.error().Text();
  const Bytes attachment_id = *util::IDFromStr64(*attachment);
  const Bytes org_hint = (*alice_store_->FindOrgRowByHash(org_))->Server_hint;
  ASSERT_TRUE(testing::Eventually([&] {
    auto held = server().AttachmentHeld(org_hint, attachment_id);
    return held && held->complete;
  }));
  const Bytes hello = AlicePosts("hello");
  ASSERT_TRUE(Holds(*bob_store_, hello));

  // 3. Bob replies; both list the same two messages in the same order; bob marks read.
  const Bytes reply = BobPosts("hi");
  ASSERT_TRUE(Holds(*alice_store_, reply));
  auto ids = [&](client_backend::ClientBackend& store) {
    std::vector<Bytes> out;
    auto rows = store.EnumerateMessages(channel_, {});
    if (rows) {
      for (const auto& r : *rows) {
        if (r->Category == events::MessageCategoryRegular) out.push_back(r->Id);
      }
    }
    return out;
  };
  EXPECT_EQ(ids(*alice_store_), (std::vector<Bytes>{reply, hello}));
  EXPECT_EQ(ids(*bob_store_), ids(*alice_store_));
  ASSERT_TRUE(bob_app_->SetChannelReadHWM(org_, channel_, hello));
  auto mark = bob_app_->GetChannelReadHWM(org_, channel_);
  ASSERT_TRUE(mark) << mark.error().Text();
  EXPECT_EQ((*mark)->Message, hello);

  // 4. Bob leaves the channel; a new key shared with alice alone carries "after".
  ASSERT_TRUE(app_->NewChannelMemberState(org_, channel_, bob_account, 'b'));
  ASSERT_TRUE(app_->RotateChannelSessionKey(org_, channel_));
  const Bytes after = AlicePosts("after");
  ASSERT_FALSE(after.empty());
  const std::vector<events::Event> all = server().Events();
  Bytes newest_key;
  for (const events::Event& e : all) {
    if (e.As<events::EventPartChannelSessionKey>() != nullptr && e.Header.ParentHash == channel_) {
      newest_key = e.Footer.Hash;
    }
  }
  std::vector<Bytes> recipients;
  for (const events::Event& e : all) {
    const auto* share = e.As<events::EventPartChannelSessionKeyShare>();
    if (share != nullptr && e.Header.ParentHash == newest_key) {
      recipients.push_back(share->RecipientKeyringHash);
    }
  }
  EXPECT_EQ(recipients, std::vector<Bytes>{alice_.seeded.KeyRing().Footer.Hash});
  EXPECT_EQ(Message(*alice_store_, after)->Parent, newest_key);
  // Bob's notifier has brought all it may see: no "after", no channel.
  ASSERT_TRUE(server().WaitForHeldPolls(2));
  EXPECT_EQ(Message(*bob_store_, after), nullptr);
  auto channels = bob_app_->EnumerateChannels(org_);
  ASSERT_TRUE(channels) << channels.error().Text();
  for (const auto& c : *channels) EXPECT_NE(c->Id, channel_);

  // 5. Nothing the server forbids; both objects stop.
  EXPECT_TRUE(server().Violations().empty());
  ASSERT_TRUE(bob_app_->Stop());
  ASSERT_TRUE(app_->Stop());
  EXPECT_TRUE(testing::Eventually([] {
    size_t workers = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::ifstream(task.path() / "comm") >> comm;
      workers += comm.starts_with("uploadWorker") || comm.starts_with("downloadWorker") ? 1 : 0;
    }
    return workers == 0;
  }));
}

}  // namespace
}  // namespace quor::apptesting
