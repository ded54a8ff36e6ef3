// Membership changes and deletions through the application object against the loopback
// server: organisation member states, channel admission and states with their key shares,
// deletion of channels and organisations.

#include "quorapp/app/orgs/membership.h"
#include "quorapp/client_backend/preferences/preferences.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace quor::apptesting {
namespace {

using loopback::Fault;

class MembershipOpsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(Open());
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend);
    backend_ = *backend;
    for (const char* name : {"bob", "carol", "dave"}) {
      auto made = MakeLocalAccount(server(), secrets_, name);
      ASSERT_TRUE(made) << made.error().Text();
      auto stored = backend_->StoreEventBucket({made->seeded.Account(), made->seeded.KeyRing()});
      ASSERT_TRUE(stored) << stored.error().Text();
      peers_.push_back(std::move(*made));
    }
  }

  Bytes Account(size_t peer) const { return peers_[peer].seeded.Account().Footer.Hash; }
  Bytes KeyRing(size_t peer) const { return peers_[peer].seeded.KeyRing().Footer.Hash; }
  Bytes AliceAccount() { return app_->AccountPubID(); }

  std::vector<events::Event> AcceptedSince(size_t from) {
    std::vector<events::Event> all = server().Events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  size_t Requests(std::string_view action) {
    size_t n = 0;
    for (const loopback::LoggedRequest& r : server().Log()) {
      n += r.target.find(action) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The number of events the last request to `action` carried.
  size_t LastSentEvents(std::string_view action) {
    std::vector<loopback::LoggedRequest> log = server().Log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->target.find(action) == std::string::npos) continue;
      const Bytes body(it->body.begin(), it->body.end());
      util::BytesReader reader(body);
      auto parsed = container::Unmarshal(reader, nullptr);
      EXPECT_TRUE(parsed);
      return parsed ? parsed->EventBucket.size() : 0;
    }
    return 0;
  }
  // An organisation of alice with the given peers as members.
  Bytes NewOrg(const std::vector<size_t>& peers) {
    std::vector<apptypes::OrgMemberEventRequest> members;
    for (size_t p : peers) members.push_back({KeyRing(p), 'm'});
    auto org = app_->NewOrg("acme", members);
    EXPECT_TRUE(org) << org.error().Text();
    return org ? *org : Bytes();
  }
  Bytes NewChannel(const Bytes& org, const std::vector<size_t>& peers) {
    std::vector<Bytes> members;
    for (size_t p : peers) members.push_back(Account(p));
    auto channel = app_->NewChannel(org, {}, "team", members, false);
    EXPECT_TRUE(channel) << channel.error().Text();
    return channel ? *channel : Bytes();
  }
  Bytes LastOrgMemberEvent(const Bytes& org) {
    auto last = quorapp::getLastOrgMemberEvent(*backend_, org);
    EXPECT_TRUE(last) << last.error().Text();
    return last ? *last : Bytes();
  }
  Bytes LastChannelMemberEvent(const Bytes& channel) {
    auto row = backend_->FindChannelRowByHash(channel);
    EXPECT_TRUE(row);
    auto last = backend_->LastMemberEventRow(**row);
    EXPECT_TRUE(last);
    return last ? (*last)->Id : Bytes();
  }
  // The subject key ring and state of an organisation member event.
  static std::pair<Bytes, std::string> OrgMember(const events::Event& ev) {
    const auto* m = ev.As<events::EventPartOrgMemberEvent>();
    EXPECT_NE(m, nullptr);
    return m ? std::pair{m->AccountKeyRingHash, std::string(m->State)} : std::pair{Bytes(), ""};
  }

  // The channel's session keys in key-row order (as createSharesForNewMember reads them).
  std::vector<Bytes> SessionKeys(const Bytes& channel) { return SessionKeys(*backend_, channel); }
  static std::vector<Bytes> SessionKeys(client_backend::ClientBackend& store,
                                        const Bytes& channel) {
    auto rows = store.EnumerateRowsSimple(
        [] { return std::make_shared<client_backend::ChannelSessionKeyRow>(); }, "where parent=?",
        {client_backend::OwnedArg::Blob(channel)});
    EXPECT_TRUE(rows);
    std::vector<Bytes> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r->GetHash());
    }
    return out;
  }
  Bytes LatestKey(const Bytes& channel) {
    auto row = backend_->FindChannelRowByHash(channel);
    EXPECT_TRUE(row);
    auto key = backend_->LatestSessionKeyRow(**row);
    EXPECT_TRUE(key);
    return key ? (*key)->Id : Bytes();
  }

  // The peer's own application object, opened; its poll brings what the peer may see.
  std::shared_ptr<quorapp::quorAppImpl> StartPeer(size_t peer) {
    auto app = NewApp();
    EXPECT_TRUE(app);
    if (!app) return nullptr;
    auto started = app->StartUp(peers_[peer].id);
    EXPECT_TRUE(started) << started.error().Text();
    return started ? app : nullptr;
  }
  // The session key opened with the store's own share of `key`: its hash, or the error.
  static Result<Bytes> OpenKey(client_backend::ClientBackend& store, const Bytes& key) {
    QUOR_TRY_ASSIGN(auto key_row, store.FindChannelSessionKeyRowByHash(key));
    QUOR_TRY_ASSIGN(auto share, store.SessionKeyShare(*key_row));
    QUOR_TRY_ASSIGN(auto opened, store.SessionKey(*share));
    return opened->Hash();
  }
  // The session key opened with alice's own share.
  Result<Bytes> OpenOwnKey(const Bytes& key) {
    QUOR_TRY_ASSIGN(auto ring, backend_->MyKeyRingRow());
    QUOR_TRY_ASSIGN(auto share, backend_->FindSessionKeyShare(key, ring->Id));
    QUOR_TRY_ASSIGN(auto opened, backend_->SessionKey(*share));
    return opened->Hash();
  }
  // The peer's store, fed by its own poll, comes to hold every key of the channel alice
  // has, and opens each with its own share to the key alice opens with hers.
  void ExpectPeerOpensEveryKey(size_t peer, const Bytes& channel) {
    const std::vector<Bytes> keys = SessionKeys(channel);
    auto app = StartPeer(peer);
    ASSERT_TRUE(app);
    auto store = app->backendFor("test");
    ASSERT_TRUE(store);
    const bool all_opened = testing::Eventually([&] {
      for (const Bytes& key : keys) {
        if (!OpenKey(**store, key)) return false;
      }
      return true;
    });
    for (const Bytes& key : keys) {
      auto theirs = OpenKey(**store, key);
      ASSERT_TRUE(theirs) << util::HexLower(key) << ": " << theirs.error().Text();
      auto ours = OpenOwnKey(key);
      ASSERT_TRUE(ours) << ours.error().Text();
      EXPECT_EQ(*theirs, *ours) << util::HexLower(key);
    }
    EXPECT_TRUE(all_opened);
    EXPECT_EQ(SessionKeys(**store, channel), keys);
    ASSERT_TRUE(app->Stop());
  }

  std::shared_ptr<client_backend::ClientBackend> backend_;
  std::vector<LocalAccount> peers_;
};

TEST_F(MembershipOpsTest, OrgAddMemberSendsOneEventAfterTheNewestMemberEvent) {
  const Bytes org = NewOrg({1});
  ASSERT_FALSE(org.empty());
  for (const char* name : {"OrgAddMember", "NewOrgMemberState"}) {
    SCOPED_TRACE(name);
    const Bytes prev = LastOrgMemberEvent(org);
    const size_t before = server().Events().size();
    const size_t requests = Requests("org-add-member");
    auto added = std::string_view(name) == "OrgAddMember"
                     ? app_->OrgAddMember(org, Account(0), 'm')
                     : app_->NewOrgMemberState(org, Account(0), 'a');
    ASSERT_TRUE(added) << added.error().Text();
    EXPECT_EQ(Requests("org-add-member"), requests + 1);
    const std::vector<events::Event> sent = AcceptedSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header.PrevHash, prev);
    EXPECT_EQ(OrgMember(sent[0]).first, KeyRing(0));
    // The server's hint and time are stored with the event.
    auto row = backend_->FindOrgRowByHash(org);
    ASSERT_TRUE(row);
    auto last = backend_->LastMemberEventRow(**row);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)->Id, sent[0].Footer.Hash);
    EXPECT_EQ((*last)->Server_hint, sent[0].Header.Auxiliary.ServerHint);
    EXPECT_EQ((*last)->Creation_time, sent[0].Header.Auxiliary.ServerCreationTime);
  }
  // A bucket where one event is expected: nothing stored.
  const Bytes prev = LastOrgMemberEvent(org);
  events::EventBucket bucket;
  bucket.push_back(peers_[2].seeded.Account());
  const Bytes body = bucket.Marshal();
  server().AddFault("POST", "action/account/org-add-member",
                    Fault::Answer(200, {}, std::string(body.begin(), body.end())));
  auto refused = app_->OrgAddMember(org, Account(2), 'm');
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("DeserializeEvent failed: ", 0), 0u)
      << refused.error().Text();
  EXPECT_EQ(LastOrgMemberEvent(org), prev);
}

TEST_F(MembershipOpsTest, SetOrgMemberStateChainsOneEventPerAccount) {
  const Bytes org = NewOrg({});
  ASSERT_FALSE(org.empty());
  const Bytes prev = LastOrgMemberEvent(org);
  size_t before = server().Events().size();
  auto set = app_->SetOrgMemberState(org, {Account(2), Account(0), Account(1)}, 'm');
  ASSERT_TRUE(set) << set.error().Text();
  std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 3u);
  const Bytes rings[] = {KeyRing(2), KeyRing(0), KeyRing(1)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].Header.PrevHash, i == 0 ? prev : sent[i - 1].Footer.Hash) << i;
    EXPECT_EQ(OrgMember(sent[i]), (std::pair{rings[i], std::string("m")})) << i;
  }
  EXPECT_EQ(LastOrgMemberEvent(org), sent[2].Footer.Hash);

  // An empty list is sent and succeeds.
  const size_t requests = Requests("set-org-member-state");
  ASSERT_TRUE(app_->SetOrgMemberState(org, {}, 'a'));
  EXPECT_EQ(Requests("set-org-member-state"), requests + 1);

  // One event short: this store refuses the reply; the server stored the three events, and
  // they come through the long poll.
  server().AddFault("POST", "action/account/set-org-member-state",
                    Fault::Reshaped({.keep_events = 2}));
  const size_t short_before = server().Events().size();
  auto short_reply = app_->SetOrgMemberState(org, {Account(2), Account(0), Account(1)}, 'a');
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().Text(),
            "event bucket mismatch: server size  = 2, expected size = 3");
  const std::vector<events::Event> short_sent = AcceptedSince(short_before);
  ASSERT_EQ(short_sent.size(), 3u);
  EXPECT_TRUE(
      testing::Eventually([&] { return LastOrgMemberEvent(org) == short_sent[2].Footer.Hash; }));

  // An account not stored locally: no request.
  const size_t sent_before = Requests("set-org-member-state");
  const Bytes stranger(32, 's');
  auto unknown = app_->SetOrgMemberState(org, {Account(0), stranger}, 'b');
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text().rfind(
                "FindAccountRowByHash(" + util::HexLower(stranger) + ") failed: ", 0),
            0u)
      << unknown.error().Text();
  EXPECT_EQ(Requests("set-org-member-state"), sent_before);
}

TEST_F(MembershipOpsTest, ChannelAddMemberSendsTheMemberEventThenAShareOfEveryKey) {
  const Bytes org = NewOrg({0, 1});
  const Bytes channel = NewChannel(org, {});
  ASSERT_FALSE(channel.empty());
  const Bytes prev = LastChannelMemberEvent(channel);
  auto channel_row = backend_->FindChannelRowByHash(channel);
  ASSERT_TRUE(channel_row);
  auto key = backend_->LatestSessionKeyRow(**channel_row);
  ASSERT_TRUE(key);
  const size_t before = server().Events().size();
  ASSERT_TRUE(app_->ChannelAddMember(org, channel, Account(0), 'm'));
  std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 2u);
  const auto* member = sent[0].As<events::EventPartChannelMemberEvent>();
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->AccountKeyRingHash, KeyRing(0));
  EXPECT_EQ(sent[0].Header.PrevHash, prev);
  const auto* share = sent[1].As<events::EventPartChannelSessionKeyShare>();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->RecipientKeyringHash, KeyRing(0));
  EXPECT_EQ(sent[1].Header.ParentHash, (*key)->Id);

  // With "b" no share goes with the event.
  const size_t before_b = server().Events().size();
  ASSERT_TRUE(app_->ChannelAddMember(org, channel, Account(1), 'b'));
  EXPECT_EQ(LastSentEvents("channel-add-member"), 1u);
  sent = AcceptedSince(before_b);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].As<events::EventPartChannelMemberEvent>(), nullptr);
}

TEST_F(MembershipOpsTest, NewChannelMemberStateTable) {
  const Bytes org = NewOrg({0, 1});
  const Bytes channel = NewChannel(org, {0});
  ASSERT_FALSE(channel.empty());
  struct Case {
    char state;
    size_t events;        // sent: the member event and shares
    const char* refusal;  // the server's, or empty
  };
  // Channel members start as "a". a to m, m to b, b to b (the rules refuse a state the
  // account has already, but no share is sent to a removed account), b to m (a share of
  // every key again).
  const Case cases[] = {{'m', 1, ""}, {'b', 1, ""}, {'b', 1, "Member Already"}, {'m', 2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.state));
    const Bytes prev = LastChannelMemberEvent(channel);
    const size_t before = server().Events().size();
    auto changed = app_->NewChannelMemberState(org, channel, Account(0), c.state);
    EXPECT_EQ(LastSentEvents("new-channel-member-state"), c.events);
    if (*c.refusal != 0) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().Text(), c.refusal);
      EXPECT_EQ(LastChannelMemberEvent(channel), prev);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().Text();
    std::vector<events::Event> sent = AcceptedSince(before);
    ASSERT_EQ(sent.size(), c.events);
    EXPECT_EQ(sent[0].Header.PrevHash, prev);
    for (size_t i = 1; i < sent.size(); ++i) {
      const auto* share = sent[i].As<events::EventPartChannelSessionKeyShare>();
      ASSERT_NE(share, nullptr);
      EXPECT_EQ(share->RecipientKeyringHash, KeyRing(0));
    }
  }
  // No member event in the channel: nothing sent.
  const size_t requests = Requests("new-channel-member-state");
  auto none = app_->NewChannelMemberState(org, channel, Account(1), 'm');
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().rfind("getCurrentMemberState() failed: ", 0), 0u)
      << none.error().Text();
  EXPECT_EQ(Requests("new-channel-member-state"), requests);
}

TEST_F(MembershipOpsTest, PlainMemberAddingAnotherIsRefused) {
  // The rules in server mode refuse a plain member's change of another's state; nothing is
  // stored. Alice is made a plain member by a second owner first.
  const Bytes org = NewOrg({0});
  ASSERT_TRUE(app_->NewOrgMemberState(org, Account(0), 'o'));
  ASSERT_TRUE(app_->NewOrgMemberState(org, AliceAccount(), 'm'));
  const Bytes last = LastOrgMemberEvent(org);
  auto refused = app_->OrgAddMember(org, Account(1), 'm');
  ASSERT_FALSE(refused);
  EXPECT_EQ(LastOrgMemberEvent(org), last);
}

TEST_F(MembershipOpsTest, DeleteChannelRemovesEveryCurrentMemberAuthorLast) {
  const Bytes org = NewOrg({0, 1});
  const Bytes channel = NewChannel(org, {0, 1});
  const Bytes alone = NewChannel(org, {});
  ASSERT_FALSE(channel.empty());
  ASSERT_FALSE(alone.empty());
  auto members = quorapp::getChannelMembers(*backend_, org, channel);
  ASSERT_TRUE(members);
  std::vector<Bytes> order;
  for (const auto& m : *members) {
    if (m->Account != AliceAccount()) order.push_back(m->Account);
  }
  order.push_back(AliceAccount());
  ASSERT_EQ(order.size(), 3u);

  const Bytes prev = LastChannelMemberEvent(channel);
  size_t before = server().Events().size();
  ASSERT_TRUE(app_->DeleteChannel(org, channel));
  std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto* m = sent[i].As<events::EventPartChannelMemberEvent>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->State.value_or(Bytes()), Bytes{'b'});
    auto ring = backend_->FindAccountKeyRingRowByHash(m->AccountKeyRingHash);
    ASSERT_TRUE(ring);
    EXPECT_EQ((*ring)->Parent, order[i]) << i;
    EXPECT_EQ(sent[i].Header.PrevHash, i == 0 ? prev : sent[i - 1].Footer.Hash) << i;
  }
  auto left = quorapp::getChannelMembers(*backend_, org, channel);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // Only alice: one event.
  before = server().Events().size();
  ASSERT_TRUE(app_->DeleteChannel(org, alone));
  EXPECT_EQ(AcceptedSince(before).size(), 1u);

  // No longer a member: nothing sent.
  const size_t requests = Requests("delete-channel");
  auto again = app_->DeleteChannel(org, channel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "DeleteChannel failed: could not find author accout " + util::HexLower(AliceAccount()));
  EXPECT_EQ(Requests("delete-channel"), requests);
}

TEST_F(MembershipOpsTest, DeleteOrgRemovesEveryCurrentMemberAuthorLast) {
  const Bytes org = NewOrg({0, 1, 2});
  ASSERT_FALSE(org.empty());
  ASSERT_TRUE(app_->NewOrgMemberState(org, Account(2), 'b'));  // already removed: no event
  const Bytes prev = LastOrgMemberEvent(org);
  const size_t before = server().Events().size();
  ASSERT_TRUE(app_->DeleteOrg(org));
  std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(OrgMember(sent[i]).second, "b") << i;
    EXPECT_EQ(sent[i].Header.PrevHash, i == 0 ? prev : sent[i - 1].Footer.Hash) << i;
  }
  auto own = backend_->MyKeyRingRow();
  ASSERT_TRUE(own);
  EXPECT_EQ(OrgMember(sent[2]).first, (*own)->Id);
  auto members = quorapp::getOrgMembers(*backend_, org);
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());

  const size_t requests = Requests("delete-org");
  auto again = app_->DeleteOrg(org);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "DeleteOrg failed: could not find author accout " + util::HexLower(AliceAccount()));
  EXPECT_EQ(Requests("delete-org"), requests);
}

TEST_F(MembershipOpsTest, RotateChannelSessionKeySendsTheKeyThenOneSharePerMember) {
  const Bytes org = NewOrg({0, 1});
  const Bytes channel = NewChannel(org, {0, 1});
  ASSERT_FALSE(channel.empty());
  auto members = quorapp::getChannelMembers(*backend_, org, channel);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  const Bytes prev_key = LatestKey(channel);
  const size_t before = server().Events().size();
  auto rotated = app_->RotateChannelSessionKey(org, channel);
  ASSERT_TRUE(rotated) << rotated.error().Text();
  std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 4u);
  const auto* key = sent[0].As<events::EventPartChannelSessionKey>();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(sent[0].Header.PrevHash, prev_key);
  // The store keeps a new channel's name apart from its message rows, so it reports no
  // newest message of either category.
  EXPECT_EQ(key->LastMsgCategories, "");
  for (size_t i = 0; i < 3; ++i) {
    const auto* share = sent[i + 1].As<events::EventPartChannelSessionKeyShare>();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(sent[i + 1].Header.ParentHash, sent[0].Footer.Hash);
    auto ring = backend_->FindAccountKeyRingRowByHash(share->RecipientKeyringHash);
    ASSERT_TRUE(ring);
    EXPECT_EQ((*ring)->Parent, (*members)[i]->Account) << i;
  }
  EXPECT_EQ(LatestKey(channel), sent[0].Footer.Hash);
}

TEST_F(MembershipOpsTest, RotateChannelSessionKeyReplies) {
  const Bytes org = NewOrg({0});
  const Bytes channel = NewChannel(org, {0});
  ASSERT_FALSE(channel.empty());
  const std::string path = "action/account/rotate-keys";

  // A scripted 409, then one event short: the server stored the rotation, this store did
  // not. Neither stores anything of its own; the server's rotation then comes through the
  // long poll, as every event this device sent and has not acknowledged does, and the next
  // rotation chains to it.
  struct Case {
    const char* name;
    Fault fault;
    std::string prefix;
    bool server_stored;
  };
  Case cases[] = {
      {"scripted 409", Fault::Answer(409), "not implemented HTTPResponse: (409)", false},
      {"short", Fault::Reshaped({.keep_events = 2}),
       "event bucket mismatch: server size  = 2, expected size = 3", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes latest = LatestKey(channel);
    const size_t requests = Requests("rotate-keys");
    const size_t before = server().Events().size();
    server().AddFault("POST", path, std::move(c.fault));
    auto refused = app_->RotateChannelSessionKey(org, channel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text().rfind(c.prefix, 0), 0u) << refused.error().Text();
    EXPECT_EQ(Requests("rotate-keys"), requests + 1);
    const std::vector<events::Event> stored = AcceptedSince(before);
    if (!c.server_stored) {
      EXPECT_TRUE(stored.empty());
      EXPECT_EQ(LatestKey(channel), latest);
      continue;
    }
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(testing::Eventually([&] { return LatestKey(channel) == stored[0].Footer.Hash; }));
  }
  const Bytes caught_up = LatestKey(channel);
  auto chained = app_->RotateChannelSessionKey(org, channel);
  ASSERT_TRUE(chained) << chained.error().Text();
  EXPECT_NE(LatestKey(channel), caught_up);

  // 503, then the server: the local read runs again with a new key; one key stored.
  const Bytes fresh = NewChannel(org, {0});
  ASSERT_FALSE(fresh.empty());
  const size_t keys = SessionKeys(fresh).size();
  const size_t requests = Requests("rotate-keys");
  server().AddFault("POST", path, Fault::Answer(503));
  auto pending =
      std::async(std::launch::async, [&] { return app_->RotateChannelSessionKey(org, fresh); });
  // The repetition waits on the manual clock: move it on until the request is done.
  while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    clock_->AdvanceToNextTimer();
  }
  auto retried = pending.get();
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(Requests("rotate-keys"), requests + 2);
  EXPECT_EQ(SessionKeys(fresh).size(), keys + 1);
}

TEST_F(MembershipOpsTest, RotateChannelSessionKeyTakesOtherHashesOfTheRightCount) {
  // The reply's last event is another event (an older share) with a hint and a server time
  // of its own: the hashes are not compared, and the own event is stored with that hint and
  // time.
  const Bytes org = NewOrg({0});
  const Bytes channel = NewChannel(org, {0});
  ASSERT_FALSE(channel.empty());
  std::optional<events::Event> other;
  for (const events::Event& e : server().Events()) {
    if (e.As<events::EventPartChannelSessionKeyShare>() != nullptr) other = e;
  }
  ASSERT_TRUE(other);
  const Bytes hint(48, 'h');
  const uint64_t time =
      static_cast<uint64_t>(quortime::MillisecondsSinceUnix(quortime::now())) + 60'000;
  other->Header.Auxiliary.ServerHint = hint;
  other->Header.Auxiliary.ServerCreationTime = time;
  server().AddFault("POST", "action/account/rotate-keys",
                    Fault::Reshaped({.replace_events = {{2, other->Serialize()}}}));
  // The long poll brings the accepted events too, with the server's own hint and time: its
  // next request is held until the rotation has stored what its reply said.
  server().AddFault("GET", "action/account/poll-notification", Fault::Hold());
  ASSERT_TRUE(server().WaitForHeldRequests(1));
  const size_t before = server().Events().size();
  auto rotated = app_->RotateChannelSessionKey(org, channel);
  server().ReleaseHeld();
  ASSERT_TRUE(rotated) << rotated.error().Text();
  const std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].Footer.Hash, other->Footer.Hash);
  EXPECT_EQ(LatestKey(channel), sent[0].Footer.Hash);
  auto shares = backend_->EnumerateRowsAs<client_backend::ChannelSessionKeyShareRow>(
      "where parent=?", {client_backend::OwnedArg::Blob(sent[0].Footer.Hash)});
  ASSERT_TRUE(shares);
  auto copied = std::find_if(shares->begin(), shares->end(),
                             [&](const auto& share) { return share->Id == sent[2].Footer.Hash; });
  ASSERT_NE(copied, shares->end());
  EXPECT_EQ((*copied)->Server_hint, hint);
  EXPECT_EQ((*copied)->Creation_time, time);
}

TEST_F(MembershipOpsTest, ChannelAddMemberAfterTwoRotationsSharesEveryKey) {
  const Bytes org = NewOrg({0, 1});
  const Bytes channel = NewChannel(org, {1});
  ASSERT_FALSE(channel.empty());
  ASSERT_TRUE(app_->RotateChannelSessionKey(org, channel));
  ASSERT_TRUE(app_->RotateChannelSessionKey(org, channel));
  const std::vector<Bytes> keys = SessionKeys(channel);
  ASSERT_EQ(keys.size(), 3u);
  const Bytes prev = LastChannelMemberEvent(channel);
  const size_t before = server().Events().size();
  ASSERT_TRUE(app_->ChannelAddMember(org, channel, Account(0), 'm'));
  std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 4u);
  const auto* member = sent[0].As<events::EventPartChannelMemberEvent>();
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(sent[0].Header.PrevHash, prev);
  EXPECT_EQ(member->LastChannelSessionKey, LatestKey(channel));
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NE(sent[i + 1].As<events::EventPartChannelSessionKeyShare>(), nullptr);
    EXPECT_EQ(sent[i + 1].Header.ParentHash, keys[i]) << i;
  }
  ExpectPeerOpensEveryKey(0, channel);
}

TEST_F(MembershipOpsTest, BackFromRemovedGetsTheKeysMadeMeanwhile) {
  const Bytes org = NewOrg({0});
  const Bytes channel = NewChannel(org, {0});
  ASSERT_FALSE(channel.empty());
  ASSERT_TRUE(app_->NewChannelMemberState(org, channel, Account(0), 'b'));
  ASSERT_TRUE(app_->RotateChannelSessionKey(org, channel));
  const std::vector<Bytes> keys = SessionKeys(channel);
  ASSERT_EQ(keys.size(), 2u);
  const size_t before = server().Events().size();
  ASSERT_TRUE(app_->NewChannelMemberState(org, channel, Account(0), 'm'));
  std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const auto* share = sent[i + 1].As<events::EventPartChannelSessionKeyShare>();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->RecipientKeyringHash, KeyRing(0));
    EXPECT_EQ(sent[i + 1].Header.ParentHash, keys[i]) << i;
  }
  ExpectPeerOpensEveryKey(0, channel);
}

// The preference reactor on the real operations: the owner's poll brings carol's join
// request, the reactor admits her by the organisation's preference, and her poll brings the
// organisation.
TEST_F(MembershipOpsTest, ReactorAdmitsByPreference) {
  auto eventually = [](auto done) { return testing::Eventually(done); };
  auto org_state = [&](const Bytes& org, size_t peer) {
    std::string state;
    for (const events::Event& e : server().Events()) {
      const auto* m = e.As<events::EventPartOrgMemberEvent>();
      if (m != nullptr && e.Header.ParentHash == org && m->AccountKeyRingHash == KeyRing(peer)) {
        state = m->State;
      }
    }
    return state;
  };
  struct Case {
    const char* name;
    std::string pref;
    bool admitted;
  };
  // The peers' user names carry no domain: "DomainMatches" admits none of them.
  const Case cases[] = {
      {"any", "any", true},
      {"other domain", R"({"DomainMatches":["example.com"]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes org = NewOrg({});
    ASSERT_FALSE(org.empty());
    ASSERT_TRUE(app_->SetOrgPreferences(org, {{"auto-accept-join-requests", c.pref}}, {}));
    auto carol_app = NewApp();
    ASSERT_TRUE(carol_app);
    ASSERT_TRUE(carol_app->StartUp(peers_[1].id));
    ASSERT_TRUE(carol_app->NewOrgJoinRequest(org));
    if (c.admitted) {
      ASSERT_TRUE(eventually([&] { return org_state(org, 1) == "m"; }));
      ASSERT_TRUE(eventually([&] {
        auto orgs = carol_app->EnumerateOrgs();
        return orgs &&
               std::any_of(orgs->begin(), orgs->end(), [&](const auto& o) { return o->Id == org; });
      }));
    } else {
      // The request reached the owner's store, and nobody was added.
      ASSERT_TRUE(eventually([&] {
        auto requests = app_->EnumerateOrgJoinRequests(org);
        return requests && !requests->empty();
      }));
      EXPECT_EQ(org_state(org, 1), "");
    }
    ASSERT_TRUE(carol_app->Stop());
  }
}

// The auto-add preference on the real operations: a second administrator, on his own
// device, admits carol at her join request; alice's reactor sees the new member event and,
// by the organisation's preference, puts carol into the named channel and no other.
TEST_F(MembershipOpsTest, ReactorAddsANewMemberToTheAutoAddChannels) {
  auto eventually = [](auto done) { return testing::Eventually(done); };
  // carol's newest member event in `channel` on the server: its state and author key ring.
  auto channel_member = [&](const Bytes& channel) {
    std::pair<std::string, Bytes> out;
    for (const events::Event& e : server().Events()) {
      const auto* m = e.As<events::EventPartChannelMemberEvent>();
      if (m != nullptr && e.Header.ParentHash == channel && m->AccountKeyRingHash == KeyRing(1)) {
        const Bytes state = m->State.value_or(Bytes());
        out = {std::string(state.begin(), state.end()), e.Header.AuthorHash};
      }
    }
    return out;
  };
  const Bytes org = NewOrg({2});
  ASSERT_FALSE(org.empty());
  ASSERT_TRUE(app_->NewOrgMemberState(org, Account(2), 'a'));
  const Bytes named = NewChannel(org, {});
  const Bytes other = NewChannel(org, {});
  ASSERT_FALSE(named.empty());
  ASSERT_FALSE(other.empty());
  auto text = app_->NewAutoAddToChannelsPref(org, {named});
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_TRUE(app_->SetOrgPreferences(
      org, {{std::string(client_backend::preferences::kAutoAddToChannels), util::Base64Std(*text)}},
      {}));
  ASSERT_TRUE(eventually([&] {
    auto prefs = app_->OrgPreferences(org);
    return prefs && prefs->contains(std::string(client_backend::preferences::kAutoAddToChannels));
  }));

  auto dave = StartPeer(2);
  auto carol = StartPeer(1);
  ASSERT_TRUE(dave);
  ASSERT_TRUE(carol);
  ASSERT_TRUE(carol->NewOrgJoinRequest(org));
  ASSERT_TRUE(eventually([&] {
    auto requests = dave->EnumerateOrgJoinRequests(org);
    return requests && !requests->empty();
  }));
  auto admitted = dave->OrgAddMember(org, Account(1), 'm');
  ASSERT_TRUE(admitted) << admitted.error().Text();

  auto own = backend_->MyKeyRingRow();
  ASSERT_TRUE(own);
  ASSERT_TRUE(eventually([&] { return channel_member(named).first == "m"; }));
  EXPECT_EQ(channel_member(named).second, (*own)->Id);
  ASSERT_TRUE(eventually([&] {
    auto channels = carol->EnumerateChannels(org);
    return channels && std::any_of(channels->begin(), channels->end(),
                                   [&](const auto& c) { return c->Id == named; });
  }));
  EXPECT_EQ(channel_member(other).first, "");
  ASSERT_TRUE(carol->Stop());
  ASSERT_TRUE(dave->Stop());
}

}  // namespace
}  // namespace quor::apptesting
