// Organisation and channel operations through the application object against the loopback
// server: creation, the queries, join requests, organisation preferences and the auto-add
// preference text.

#include "quorapp/client_backend/preferences/preferences.h"
#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/app/app_fixture.h"
#include "testing/log_capture.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace quor::apptesting {
namespace {

using loopback::Fault;

template <class Row>
bool Lists(const quorapp::RowList<Row>& rows, BytesView id) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r->Id == id; });
}

class OrgOpsTest : public AppTest {
 protected:
  // Every open application object's notifier polls; a short hold lets a poll that has
  // nothing come back soon (the organisation preferences entry does not end a held poll).
  loopback::LoopbackOptions ServerOptions() const override { return ShortPolls(); }
  void SetUp() override {
    AppTest::SetUp();
    OpenWithStore();
    if (HasFatalFailure()) return;
    for (const char* name : {"bob", "carol"}) {
      MeetPeer(name, peers_.emplace_back());
      if (HasFatalFailure()) return;
    }
  }

  // Stores a peer's account and key ring in alice's store, as a peer lookup would.
  void Learn(const loopback::SeededAccount& peer) {
    auto stored = store_->StoreEventBucket({peer.Account(), peer.KeyRing()});
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  const LocalAccount& bob() const { return peers_[0]; }
  const LocalAccount& carol() const { return peers_[1]; }

  // The events the server accepted after the first `from`.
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

  // Waits in real time until `done` holds, as the notifiers store what their polls bring;
  // false after 20 s.
  template <class F>
  static bool Eventually(F done) {
    return testing::Eventually(done);
  }
  // A second application object with bob's account open, its notifier polling.
  std::shared_ptr<quorapp::quorAppImpl> OpenBob() {
    auto bob_app = NewApp();
    if (!bob_app) return nullptr;
    auto opened = bob_app->StartUp(bob().id);
    EXPECT_TRUE(opened) << opened.error().Text();
    return opened ? bob_app : nullptr;
  }

  Bytes NewOrgWithPeers() {
    auto org = app_->NewOrg("acme", {{bob().seeded.KeyRing().Footer.Hash, 'm'},
                                     {carol().seeded.KeyRing().Footer.Hash, 'm'}});
    EXPECT_TRUE(org) << org.error().Text();
    return org ? *org : Bytes();
  }

  std::vector<LocalAccount> peers_;
};

TEST_F(OrgOpsTest, NewOrgSendsTheOwnerThenTheMembersChained) {
  struct Case {
    const char* name;
    std::vector<apptypes::OrgMemberEventRequest> members;
  };
  const Case cases[] = {
      {"alone", {}},
      {"two members",
       {{bob().seeded.KeyRing().Footer.Hash, 'm'}, {carol().seeded.KeyRing().Footer.Hash, 'a'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server().Events().size();
    auto org = app_->NewOrg(c.name, c.members);
    ASSERT_TRUE(org) << org.error().Text();
    const std::vector<events::Event> sent = AcceptedSince(before);
    ASSERT_EQ(sent.size(), 2 + c.members.size());
    EXPECT_EQ(sent[0].Footer.Hash, *org);
    EXPECT_TRUE(sent[1].Header.PrevHash.empty());
    for (size_t i = 2; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].Header.PrevHash, sent[i - 1].Footer.Hash) << i;
    }
    auto row = app_->GetOrg(*org);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ((*row)->Id, *org);
    auto orgs = app_->EnumerateOrgs();
    ASSERT_TRUE(orgs) << orgs.error().Text();
    EXPECT_TRUE(Lists(*orgs, *org));
    auto members = app_->EnumerateOrgMembers(*org);
    ASSERT_TRUE(members) << members.error().Text();
    EXPECT_EQ(members->size(), 1 + c.members.size());
  }
}

// The reply is refused; the server stored the organisation, and it comes through the long
// poll as every event this device sent and has not acknowledged does.
TEST_F(OrgOpsTest, NewOrgAnsweredOneEventShortComesThroughThePoll) {
  server().AddFault("POST", "action/account/new-org",
                    Fault::Reshaped({.keep_events = 1}));
  const size_t before = server().Events().size();
  auto org = app_->NewOrg("short", {});
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().Text(), "event bucket mismatch: server size  = 1, expected size = 2");
  const std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(Eventually([&] {
    auto orgs = app_->EnumerateOrgs();
    return orgs && orgs->size() == 1 && (*orgs)[0]->Id == sent[0].Footer.Hash;
  }));
}

TEST_F(OrgOpsTest, NewChannelBuckets) {
  const Bytes org = NewOrgWithPeers();
  ASSERT_FALSE(org.empty());
  const Bytes bob_account = bob().seeded.Account().Footer.Hash;
  const Bytes carol_account = carol().seeded.Account().Footer.Hash;

  struct Case {
    const char* name;
    std::vector<Bytes> members;
    bool direct;
  };
  const Case cases[] = {
      {"general", {}, false},
      {"team", {bob_account, carol_account}, false},
      {"", {bob_account}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direct ? "direct" : c.name);
    const size_t before = server().Events().size();
    auto channel = app_->NewChannel(org, {}, c.name, c.members, c.direct);
    ASSERT_TRUE(channel) << channel.error().Text();
    const std::vector<events::Event> sent = AcceptedSince(before);
    ASSERT_EQ(sent.size(), 5 + 2 * c.members.size());
    EXPECT_EQ(sent[0].Footer.Hash, *channel);
    if (!c.members.empty()) {
      // The first further member's event follows the creator's.
      EXPECT_NE(sent[5].As<events::EventPartChannelMemberEvent>(), nullptr);
      EXPECT_EQ(sent[5].Header.PrevHash, sent[1].Footer.Hash);
    }
    auto row = app_->GetChannel(*channel);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ((*row)->Parent, org);
    auto channels = app_->EnumerateChannels(org);
    ASSERT_TRUE(channels) << channels.error().Text();
    EXPECT_TRUE(Lists(*channels, *channel));
    auto members = app_->EnumerateChannelMembers(*channel);
    ASSERT_TRUE(members) << members.error().Text();
    EXPECT_EQ(members->size(), 1 + c.members.size());
  }
}

TEST_F(OrgOpsTest, NewChannelParentIsNotUsedAndUnknownMemberSendsNothing) {
  const Bytes org = NewOrgWithPeers();
  ASSERT_FALSE(org.empty());
  {
    quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
    auto channel = app_->NewChannel(org, Bytes(32, 'p'), "child", {}, false);
    ASSERT_TRUE(channel) << channel.error().Text();
    EXPECT_EQ(log.sink().Count("parent channel " + util::HexLower(Bytes(32, 'p'))), 1u);
    auto row = app_->GetChannel(*channel);
    ASSERT_TRUE(row);
    EXPECT_TRUE((*row)->Parent_channel.empty());
  }
  const size_t sent = Requests("new-channel");
  const Bytes stranger(32, 'z');
  auto refused = app_->NewChannel(org, {}, "x", {bob().seeded.Account().Footer.Hash, stranger},
                                  false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind(
                "Error: Can't find keyring for account " + util::HexLower(stranger) + ": ", 0),
            0u)
      << refused.error().Text();
  EXPECT_EQ(Requests("new-channel"), sent);
}

TEST_F(OrgOpsTest, QueryTable) {
  const Bytes org = NewOrgWithPeers();
  ASSERT_FALSE(org.empty());
  auto channel = app_->NewChannel(org, {}, "team", {bob().seeded.Account().Footer.Hash}, false);
  ASSERT_TRUE(channel) << channel.error().Text();

  auto org_history = app_->EnumerateOrgMemberHistory(org);
  ASSERT_TRUE(org_history) << org_history.error().Text();
  EXPECT_EQ(org_history->size(), 3u);
  EXPECT_TRUE(std::is_sorted(org_history->begin(), org_history->end(),
                             [](const auto& a, const auto& b) {
                               return a->Creation_time > b->Creation_time;
                             }));
  auto channel_history = app_->EnumerateChannelMemberHistory(*channel);
  ASSERT_TRUE(channel_history) << channel_history.error().Text();
  EXPECT_EQ(channel_history->size(), 2u);

  const Bytes unknown(32, 'q');
  auto members = app_->EnumerateChannelMembers(unknown);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().Text().rfind("EnumerateChannelMembers failed: ", 0), 0u);
  auto history = app_->EnumerateChannelMemberHistory(unknown);
  ASSERT_TRUE(history) << history.error().Text();
  EXPECT_TRUE(history->empty());
  EXPECT_FALSE(app_->GetOrg(unknown));
  EXPECT_FALSE(app_->GetChannel(unknown));
  auto requests = app_->EnumerateOrgJoinRequests(org);
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty());
  auto prefs = app_->OrgPreferences(org);
  ASSERT_TRUE(prefs) << prefs.error().Text();
  EXPECT_TRUE(prefs->empty());
}

TEST_F(OrgOpsTest, MemberSeesTheOrganisationAndChannelOfAnother) {
  auto bob_app = OpenBob();
  ASSERT_TRUE(bob_app);
  auto bob_store = bob_app->backendFor("test");
  ASSERT_TRUE(bob_store);
  const Bytes org = NewOrgWithPeers();
  ASSERT_FALSE(org.empty());
  const Bytes bob_account = bob().seeded.Account().Footer.Hash;
  auto channel = app_->NewChannel(org, {}, "", {bob_account}, true);  // a direct conversation
  ASSERT_TRUE(channel) << channel.error().Text();

  // Bob's notifier brings the organisation, the channel, the other members and the
  // channel-name message, possibly over several polls; alice's brings her own message back.
  auto names_of = [&](client_backend::ClientBackend& store) {
    return store.EnumerateRowsAs<client_backend::ChannelNameRow>(
        "where Channel = ?", {client_backend::OwnedArg::Blob(*channel)});
  };
  ASSERT_TRUE(Eventually([&] {
    auto members = bob_app->EnumerateChannelMembers(*channel);
    auto org_members = bob_app->EnumerateOrgMembers(org);
    auto bob_names = names_of(**bob_store);
    auto alice_names = names_of(*store_);
    return members && members->size() == 2 && org_members && org_members->size() == 3 &&
           bob_names && !bob_names->empty() && alice_names && !alice_names->empty();
  }));
  auto orgs = bob_app->EnumerateOrgs();
  ASSERT_TRUE(orgs) << orgs.error().Text();
  EXPECT_TRUE(Lists(*orgs, org));
  auto channels = bob_app->EnumerateChannels(org);
  ASSERT_TRUE(channels) << channels.error().Text();
  EXPECT_TRUE(Lists(*channels, *channel));
  auto org_members = bob_app->EnumerateOrgMembers(org);
  ASSERT_TRUE(org_members) << org_members.error().Text();
  EXPECT_EQ(org_members->size(), 3u);
  auto channel_members = bob_app->EnumerateChannelMembers(*channel);
  ASSERT_TRUE(channel_members) << channel_members.error().Text();
  ASSERT_EQ(channel_members->size(), 2u);
  // Carol is in the organisation but not in the channel.
  for (const auto& m : *channel_members) {
    EXPECT_NE(m->Account, carol().seeded.Account().Footer.Hash);
  }
  // Both sides read the channel-name message: no name, the direct purpose.
  for (client_backend::ClientBackend* store : {store_.get(), bob_store->get()}) {
    auto names = names_of(*store);
    ASSERT_TRUE(names) << names.error().Text();
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ((*names)[0]->Name, "");
    EXPECT_EQ((*names)[0]->Purpose, "direct message");
  }
}

// A member removed from an organisation no longer sees it listed, though its member
// history stays readable; admitted again, the member sees it listed again.
TEST_F(OrgOpsTest, ARemovedMemberListsTheOrganisationAgainOnceReadmitted) {
  auto bob_app = OpenBob();
  ASSERT_TRUE(bob_app);
  const Bytes org = NewOrgWithPeers();
  ASSERT_FALSE(org.empty());
  const Bytes bob_account = bob().seeded.Account().Footer.Hash;
  auto history_size = [&]() -> size_t {
    auto history = bob_app->EnumerateOrgMemberHistory(org);
    return history ? history->size() : 0;
  };
  auto listed = [&] {
    auto orgs = bob_app->EnumerateOrgs();
    EXPECT_TRUE(orgs) << orgs.error().Text();
    return orgs && Lists(*orgs, org);
  };
  ASSERT_TRUE(Eventually([&] { return history_size() == 3; }));
  EXPECT_TRUE(listed());

  auto removed = app_->SetOrgMemberState(org, {bob_account}, 'b');
  ASSERT_TRUE(removed) << removed.error().Text();
  ASSERT_TRUE(Eventually([&] { return history_size() == 4; }));
  EXPECT_FALSE(listed());

  auto readmitted = app_->SetOrgMemberState(org, {bob_account}, 'm');
  ASSERT_TRUE(readmitted) << readmitted.error().Text();
  ASSERT_TRUE(Eventually([&] { return history_size() == 5; }));
  EXPECT_TRUE(listed());
}

// ---- a store that refuses ----

// An operation that makes a new object every member sees, and how alice's store refuses it.
struct Creation {
  const char* name;   // the row's name
  const char* op;     // the operation's name in the log
  const char* what;   // the object in the log
  const char* table;  // what alice's store refuses to take
  // Made by `alice` with bob as a member; a channel in the organisation `org`.
  Result<Bytes> (*create)(quorapp::QuorApp& alice, const Bytes& org, const LocalAccount& bob);
  bool channel;  // a channel, made in an organisation made first; else an organisation
};

class CreationRefusedTest : public OrgOpsTest, public ::testing::WithParamInterface<Creation> {
 protected:
  // The ids of the objects of the row's kind that `app` lists: the organisations named
  // "refused", or the channels of `org` (an error lists none).
  std::vector<Bytes> Listed(quorapp::QuorApp& app, const Bytes& org) {
    std::vector<Bytes> ids;
    if (GetParam().channel) {
      if (auto channels = app.EnumerateChannels(org)) {
        for (const auto& c : *channels) ids.push_back(c->Id);
      }
    } else if (auto orgs = app.EnumerateOrgs()) {
      for (const auto& o : *orgs) {
        if (o->Name == "refused") ids.push_back(o->Id);
      }
    }
    return ids;
  }
  // Whether `app` holds the object `id` with both its members, alice and bob.
  bool Whole(quorapp::QuorApp& app, const Bytes& id) {
    if (GetParam().channel) {
      auto members = app.EnumerateChannelMembers(id);
      return app.GetChannel(id) && members && members->size() == 2;
    }
    auto members = app.EnumerateOrgMembers(id);
    return app.GetOrg(id) && members && members->size() == 2;
  }
};

// The server accepted a new organisation or channel and then alice's store refused it: the
// call answers the new object's id all the same (a user told "failed" would make a second
// one, which every member sees), the refusal is logged, bob's machine has it, and once
// alice's store takes writes again her long poll stores it: one copy on both machines.
TEST_P(CreationRefusedTest, ACreationTheServerAcceptedIsAnsweredWithItsIdThoughTheStoreRefusedIt) {
  const Creation& c = GetParam();
  auto bob_app = OpenBob();
  ASSERT_TRUE(bob_app);
  Bytes org;
  if (c.channel) {
    org = NewOrgWithPeers();
    ASSERT_FALSE(org.empty());
    ASSERT_TRUE(Eventually([&] { return bob_app->GetOrg(org).has_value(); }));
  }
  quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
  ASSERT_NO_FATAL_FAILURE(RefuseInserts(c.table, true));
  const size_t before = server().Events().size();
  Result<Bytes> made = c.create(*app_, org, bob());
  ASSERT_TRUE(made) << made.error().Text();
  const std::vector<events::Event> sent = AcceptedSince(before);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Footer.Hash, *made) << "the id is the accepted object's";
  EXPECT_EQ(capture.sink().Count(std::string("error: ") + c.op + ": StoreEventBucket failed: "),
            1);
  EXPECT_TRUE(capture.sink().Contains(std::string("the server accepted ") + c.what + " " +
                                      util::HexLower(*made)));
  EXPECT_TRUE(capture.sink().Contains("FOREIGN KEY constraint failed"));
  ASSERT_TRUE(Eventually([&] { return Whole(*bob_app, *made); })) << "bob never got it";

  ASSERT_NO_FATAL_FAILURE(RefuseInserts(c.table, false));
  EXPECT_TRUE(PollUntil([&] { return Whole(*app_, *made); })) << "the long poll never stored it";
  const std::vector<Bytes> one = {*made};
  EXPECT_EQ(Listed(*app_, org), one) << "alice's copies";
  EXPECT_EQ(Listed(*bob_app, org), one) << "bob's copies";
}

INSTANTIATE_TEST_SUITE_P(
    Creations, CreationRefusedTest,
    ::testing::Values(
        Creation{"NewOrg", "NewOrg", "organisation", "org",
                 [](quorapp::QuorApp& alice, const Bytes&, const LocalAccount& bob) {
                   return alice.NewOrg("refused", {{bob.seeded.KeyRing().Footer.Hash, 'm'}});
                 },
                 false},
        Creation{"NewChannel", "NewChannel", "channel", "channel",
                 [](quorapp::QuorApp& alice, const Bytes& org, const LocalAccount& bob) {
                   return alice.NewChannel(org, {}, "refused", {bob.seeded.Account().Footer.Hash},
                                           false);
                 },
                 true},
        Creation{"NewDirectConversation", "NewChannel", "direct conversation", "channel",
                 [](quorapp::QuorApp& alice, const Bytes& org, const LocalAccount& bob) {
                   return alice.NewChannel(org, {}, "", {bob.seeded.Account().Footer.Hash}, true);
                 },
                 true}),
    [](const ::testing::TestParamInfo<Creation>& info) { return std::string(info.param.name); });

// ---- two accounts: a second application object, and a plain device of a third ----

class OrgMembersTest : public OrgOpsTest {
 protected:
  void SetUp() override {
    OrgOpsTest::SetUp();
    auto dan = loopback::TestAccount::Create(server(), ClientOptions(), "dan");
    ASSERT_TRUE(dan) << dan.error().Text();
    dan_ = std::move(*dan);
    ASSERT_TRUE(dan_->LogIn());
    Learn(dan_->seeded());
    auto org = app_->NewOrg("acme", {{dan_->KeyRingHash(), 'm'}});
    ASSERT_TRUE(org) << org.error().Text();
    org_ = *org;
  }

  // One poll of dan's, stored in dan's store; its container.
  container::Container DanPolls() {
    loopback::CurlReply reply = dan_->Poll();
    EXPECT_EQ(reply.status, 200);
    util::BytesReader reader(reply.body);
    auto parsed = container::Unmarshal(reader, nullptr);
    EXPECT_TRUE(parsed) << parsed.error().Text();
    EXPECT_TRUE(dan_->TakePoll(reply));
    return parsed ? std::move(*parsed) : container::Container{};
  }

  std::unique_ptr<loopback::TestAccount> dan_;
  Bytes org_;
};

TEST_F(OrgMembersTest, JoinRequestReachesMembersAndStoresNothing) {
  auto bob_app = OpenBob();
  ASSERT_TRUE(bob_app);
  auto sent = bob_app->NewOrgJoinRequest(org_);
  ASSERT_TRUE(sent) << sent.error().Text();

  // The owner's notifier brings the request; her store lists it.
  ASSERT_TRUE(Eventually([&] {
    auto listed = app_->EnumerateOrgJoinRequests(org_);
    return listed && !listed->empty();
  }));
  auto listed = app_->EnumerateOrgJoinRequests(org_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->Author, bob().seeded.Account().Footer.Hash);

  // Alice's and bob's polls both held with nothing for them: bob's notifier has nothing
  // more to bring, and his store holds neither the organisation nor his request.
  ASSERT_TRUE(server().WaitForHeldPolls(2));
  auto orgs = bob_app->EnumerateOrgs();
  ASSERT_TRUE(orgs);
  EXPECT_TRUE(orgs->empty());
  auto own = bob_app->EnumerateOrgJoinRequests(org_);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());

  // A plain member device's poll brings the request with the requester's account and key
  // ring (alice's store knew both already).
  container::Container got = DanPolls();
  bool request = false, account = false, key_ring = false;
  for (const events::Event& e : got.EventBucket) {
    request |= e.As<events::EventPartOrgJoinRequest>() != nullptr && e.Header.ParentHash == org_;
    account |= e.Footer.Hash == bob().seeded.Account().Footer.Hash;
    key_ring |= e.Footer.Hash == bob().seeded.KeyRing().Footer.Hash;
  }
  EXPECT_TRUE(request && account && key_ring);
  auto rows = dan_->store().EnumerateRowsAs<client_backend::OrgJoinRequestRow>(
      "where Parent = ?", {client_backend::OwnedArg::Blob(org_)});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]->Author, bob().seeded.Account().Footer.Hash);
}

TEST_F(OrgOpsTest, PreferencesSetAndClearedComeBackThroughThePoll) {
  auto bob_app = OpenBob();
  ASSERT_TRUE(bob_app);
  const Bytes org = NewOrgWithPeers();
  ASSERT_FALSE(org.empty());
  ASSERT_TRUE(app_->SetOrgPreferences(org, {{"a", "1"}, {"b", "2"}}, {}));
  ASSERT_TRUE(app_->SetOrgPreferences(org, {}, {"a"}));

  // What was sent: null for the missing half.
  std::vector<std::pair<nlohmann::json, nlohmann::json>> bodies;
  for (const loopback::LoggedRequest& r : server().Log()) {
    if (r.target.find("set-org-preferences") == std::string::npos) continue;
    util::BytesReader reader(r.body);
    auto c = container::Unmarshal(reader, nullptr);
    ASSERT_TRUE(c);
    nlohmann::json set, clear;
    ASSERT_TRUE(c->GetJSON("SetPreferences", set));
    ASSERT_TRUE(c->GetJSON("ClearPreferences", clear));
    bodies.emplace_back(set, clear);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].first, (nlohmann::json{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(bodies[0].second.is_null());
  EXPECT_TRUE(bodies[1].first.is_null());
  EXPECT_EQ(bodies[1].second, nlohmann::json::array({"a"}));

  // Both members' notifiers bring the map with "a" cleared.
  const quorapp::StringMap expected{{"b", "2"}};
  for (quorapp::quorAppImpl* member : {app_.get(), bob_app.get()}) {
    EXPECT_TRUE(Eventually([&] {
      auto prefs = member->OrgPreferences(org);
      return prefs && *prefs == expected;
    })) << (member == app_.get() ? "alice" : "bob");
  }

  // A member who is not an admin gets the server's refusal, and nothing changes.
  auto refused = bob_app->SetOrgPreferences(org, {{"c", "3"}}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("only owners and admins can set organisation preferences"),
            std::string::npos)
      << refused.error().Text();
}

TEST_F(OrgOpsTest, AutoAddTexts) {
  auto org = app_->NewOrg("acme", {});
  ASSERT_TRUE(org);
  const std::vector<Bytes> channels{Bytes(32, '1'), Bytes(32, '2')};
  Result<Bytes> text = Fail("not made"), again = Fail("not made");
  {
    // Two texts a millisecond apart on the process clock.
    std::atomic<int> later{0};
    quortime::ScopedNowForTest now(
        [&] { return quortime::SystemNow() + std::chrono::milliseconds(later.load()); });
    text = app_->NewAutoAddToChannelsPref(*org, channels);
    later = 1;
    again = app_->NewAutoAddToChannelsPref(*org, channels);
  }
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_TRUE(again);
  EXPECT_NE(*text, *again);
  EXPECT_EQ(text->size() % 8, 0u);

  // Set in the base64 form the store takes from the server; kept as the base32 text.
  auto tx = store_->StartWriteTransaction();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(client_backend::preferences::SetOrgPreferences(
      *store_, **tx, *org, {{"auto-add-to-channels", util::Base64Std(*text)}}));
  ASSERT_TRUE((*tx)->Close());
  auto prefs = app_->OrgPreferences(*org);
  ASSERT_TRUE(prefs) << prefs.error().Text();
  EXPECT_EQ(prefs->at("auto-add-to-channels"), *text);
  auto ids = app_->AutoAddToChannelsPref(prefs->at("auto-add-to-channels"));
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, channels);

  auto bad = app_->AutoAddToChannelsPref("not base32!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("base32.Decode failed: ", 0), 0u) << bad.error().Text();

  auto org_row = store_->FindOrgRowByHash(*org);
  ASSERT_TRUE(org_row);
  std::vector<events::Event> accepted = server().Events();
  auto org_event = std::find_if(accepted.begin(), accepted.end(),
                                [&](const events::Event& e) { return e.Footer.Hash == *org; });
  ASSERT_NE(org_event, accepted.end());
  std::string org_text = util::UserStrFromID(org_event->Serialize());
  while (org_text.size() % 8 != 0) org_text.push_back('=');
  auto wrong = app_->AutoAddToChannelsPref(org_text);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text().rfind("Unexpected Event-Type: ", 0), 0u) << wrong.error().Text();
}

}  // namespace
}  // namespace quor::apptesting
