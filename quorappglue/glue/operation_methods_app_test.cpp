// The organisation, channel, message, attachment, search and directory methods on real
// application objects, through the RPC endpoint, against the loopback server; failing
// operations pass their own error on.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/notification_methods.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/config/config.h"
#include "quorlib/types/integration.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/search/channel_fixture.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quor::glue {
namespace {

using testfixture::kToken;

std::string T(const Bytes& id) { return util::UserStrFromID(id); }

class AppMethodsTest : public apptesting::AppTest {
 protected:
  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o;
    o.poll_hold = std::chrono::milliseconds(200);
    // The DMA's answer to a bind request comes from the test after it has seen the
    // request among carol's changes; under the sanitizers on a loaded machine that took
    // longer than the server's usual 5 s hold, and the exchange timed out.
    o.exchange_hold = std::chrono::seconds(30);
    return o;
  }
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(Open());
    auto made = apptesting::MakeLocalAccount(server(), secrets_, "bob");
    ASSERT_TRUE(made) << made.error().Text();
    bob_ = std::move(*made);
    // alice knows bob's account and key ring, as a peer lookup would leave them.
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend);
    ASSERT_TRUE((*backend)->StoreEventBucket({bob_.seeded.Account(), bob_.seeded.KeyRing()}));
    bob_app_ = NewApp();
    ASSERT_TRUE(bob_app_);
    auto bob_notify = bob_app_->StartUp(bob_.id);
    ASSERT_TRUE(bob_notify) << bob_notify.error().Text();
    bob_notify_ = *bob_notify;
    // Session 0 and 1 are alice's object, session 2 bob's.
    objects_ = {app_, app_, bob_app_};
    // The configuration the fixture made, given again as the front end would.
    nlohmann::json config = nlohmann::json::object();
    for (const char* key : kConfigKeys) config[key] = config::Get(key).value_or("");
    ASSERT_TRUE(registry_.Config(config.dump()));
    ASSERT_TRUE(registry_.NewSession());
    ASSERT_TRUE(registry_.NewSession());
  }
  void TearDown() override {
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    AppTest::TearDown();
    bob_app_.reset();
  }

  // Reads session `session`'s notifications as "WaitForNotification" does, from now on,
  // into changes_ (each change object; a row batch gives its elements). A null `queue`:
  // the one the session's account creation stored.
  void ReadNotifications(int session, quorapp::NotifyChan queue) {
    Session* s = registry_.Find(session);
    ASSERT_NE(s, nullptr);
    if (queue) registry_.SetNotifier(*s, std::move(queue));
    reader_ = std::jthread([this, s](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::optional<TakenNotification> taken = TakeNotification(registry_, *s, stop);
        if (!taken) return;
        if (!taken->converted) continue;
        nlohmann::json j = nlohmann::json::parse(taken->converted->dump());
        std::lock_guard lock(changes_mu_);
        if (j.is_array()) {
          for (auto& c : j) changes_.push_back(std::move(c));
        } else if (j.is_object()) {
          changes_.push_back(std::move(j));
        }
      }
    });
  }
  // True once a change of `type` about attachment `id` was read.
  bool SawChange(std::string_view type, const std::string& id) {
    std::lock_guard lock(changes_mu_);
    for (const auto& c : changes_) {
      if (c.value("type", "") == type && c["data"].value("attachmentId", "") == id) return true;
    }
    return false;
  }

  // The first change of `type` read so far, or null.
  nlohmann::json FirstChange(std::string_view type) {
    std::lock_guard lock(changes_mu_);
    for (const auto& c : changes_) {
      if (c.value("type", "") == type) return c;
    }
    return nullptr;
  }

  // The reply of `method` on `session` with the further members `members`.
  nlohmann::json Call(int session, std::string_view method, const nlohmann::json& members) {
    nlohmann::json params = members.is_null() ? nlohmann::json::object() : members;
    params["SessionID"] = session;
    nlohmann::json body = {{"token", kToken}, {"method", method}, {"params", {params}}};
    HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = body.dump();
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    return nlohmann::json::parse(endpoint_.Handle(r).body);
  }
  // The result of a call that must succeed.
  nlohmann::json Ok(int session, std::string_view method, const nlohmann::json& members) {
    nlohmann::json reply = Call(session, method, members);
    EXPECT_EQ(reply["error"], "") << method;
    return reply["result"];
  }

  quor::testing::LogCapture log_;
  apptesting::LocalAccount bob_;
  std::shared_ptr<quorapp::quorAppImpl> bob_app_;
  quorapp::NotifyChan bob_notify_;
  std::mutex changes_mu_;
  std::vector<nlohmann::json> changes_;  // guarded by changes_mu_
  std::jthread reader_;
  std::deque<std::shared_ptr<quorapp::QuorApp>> objects_;
  SessionRegistry registry_{[this]() -> Result<std::shared_ptr<quorapp::QuorApp>> {
                              auto next = objects_.front();
                              objects_.pop_front();
                              return next;
                            },
                            [](std::string_view) {}};
  const MethodTable table_ = dispatchRunners();
  RpcEndpoint endpoint_{table_, kToken, registry_};
};

TEST_F(AppMethodsTest, OrganisationsAndChannels) {
  const std::string alice = T(alice_.seeded.Account().Footer.Hash);
  const std::string bob = T(bob_.seeded.Account().Footer.Hash);

  // A new organisation answers its record, which the object finds.
  nlohmann::json org = Ok(1, "NewOrg", {{"Name", "acme"}, {"Discoverable", true}});
  ASSERT_TRUE(org.is_object()) << org.dump();
  EXPECT_EQ(org["name"], "acme");
  EXPECT_EQ(org["founderAccountId"], alice);
  EXPECT_TRUE(org["channels"].is_null());
  const std::string org_id = org["id"];
  auto found = app_->GetOrg(idFromStr(org_id));
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ((*found)->Name, "acme");

  // A channel, stored under the organisation, read back with its name.
  nlohmann::json channel_id = Ok(1, "NewChannel", {{"OrgID", org_id}, {"Name", "team"}});
  ASSERT_TRUE(channel_id.is_string());
  auto stored = app_->GetChannel(idFromStr(channel_id.get<std::string>()));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(T((*stored)->Parent), org_id);
  nlohmann::json read = Call(1, "GetChannel", {{"ChannelID", channel_id}});
  EXPECT_EQ(read["error"], "");
  EXPECT_EQ(read["result"]["name"], "team");
  EXPECT_EQ(read["result"]["id"], channel_id);

  // A direct conversation with bob, in an organisation he belongs to (adding a member is
  // not built yet): no name, the direct purpose, both members.
  auto shared = app_->NewOrg("shared", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
  ASSERT_TRUE(shared) << shared.error().Text();
  nlohmann::json direct_id =
      Ok(1, "NewDirectConversation", {{"OrgID", T(*shared)}, {"MemberID", bob}});
  ASSERT_TRUE(direct_id.is_string());
  const Bytes direct = idFromStr(direct_id.get<std::string>());
  auto backend = app_->backendFor("test");
  ASSERT_TRUE(backend);
  auto names = (*backend)->EnumerateRowsAs<client_backend::ChannelNameRow>(
      "where Channel = ?", {client_backend::OwnedArg::Blob(direct)});
  ASSERT_TRUE(names) << names.error().Text();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0]->Name, "");
  EXPECT_EQ((*names)[0]->Purpose, "direct message");
  auto members = app_->EnumerateChannelMembers(direct);
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_EQ(members->size(), 2u);

  // An unknown channel: the object's error.
  nlohmann::json unknown = Call(1, "GetChannel", {{"ChannelID", T(Bytes(32, 'x'))}});
  EXPECT_NE(unknown["error"], "");
  EXPECT_EQ(unknown["result"], "");

  // bob asks to join.
  EXPECT_EQ(Ok(2, "NewOrgJoinRequest", {{"OrgID", org_id}}), "null");

  // Preferences: none yet; setting answers the null literal. The auto-add text, decoded
  // from its base64 answer, lists the channels.
  EXPECT_EQ(Ok(1, "OrgPreferences", {{"OrgID", org_id}}), nlohmann::json::object());
  nlohmann::json pref = Ok(1, "NewAutoAddToChannelsPref",
                           {{"OrgHashID", org_id}, {"ChannelHashIDs", {channel_id, direct_id}}});
  ASSERT_TRUE(pref.is_string());
  auto base32 = util::FromBase64Std(pref.get<std::string>());
  ASSERT_TRUE(base32);
  EXPECT_EQ(Ok(1, "AutoAddToChannelsPref", {{"Data", *base32}}),
            nlohmann::json::array({channel_id, direct_id}));
  nlohmann::json set = Call(1, "SetOrgPreferences",
                            {{"OrgID", org_id}, {"Preferences", {{"auto-add-to-channels", pref}}}});
  EXPECT_EQ(set["error"], "");
  EXPECT_TRUE(set["result"].is_null()) << set.dump();

  // A plain member's refusal reaches the front end unchanged.
  nlohmann::json refused = Call(2, "SetOrgPreferences", {{"OrgID", org_id}, {"Preferences", {{"a", "1"}}}});
  EXPECT_NE(refused["error"], "");
}

// The server accepted a new organisation and then alice's store refused its events:
// "NewOrg" answers the organisation's record all the same (a user told it failed would
// make a second one, which every member sees). Once her store takes writes again the long
// poll stores it, and the stored organisation gives the very same record, the only one of
// its name.
TEST_F(AppMethodsTest, NewOrgAnswersTheAcceptedOrganisationThoughTheStoreRefusedIt) {
  ASSERT_NO_FATAL_FAILURE(RefuseInserts("org", true));
  const size_t before = server().Events().size();
  nlohmann::json reply = Call(1, "NewOrg", {{"Name", "refused"}, {"Discoverable", false}});
  ASSERT_EQ(reply["error"], "");
  const nlohmann::json org = reply["result"];
  ASSERT_TRUE(org.is_object()) << org.dump();
  const std::vector<events::Event> all = server().Events();
  ASSERT_GT(all.size(), before);
  const events::Event& accepted = all[before];
  const Bytes id = accepted.Footer.Hash;
  EXPECT_EQ(org["id"], T(id)) << "the id is the accepted organisation's";
  EXPECT_EQ(org["name"], "refused");
  EXPECT_EQ(org["creationTime"], accepted.Header.ClientCreationTime);
  EXPECT_EQ(org["founderAccountId"], T(alice_.seeded.Account().Footer.Hash));
  EXPECT_EQ(org["ownerAccountId"], T(alice_.seeded.Account().Footer.Hash));
  EXPECT_EQ(org["founderKeyRingId"], T(accepted.Header.AuthorHash));
  EXPECT_TRUE(org["channels"].is_null());

  ASSERT_NO_FATAL_FAILURE(RefuseInserts("org", false));
  // The organisation is listed once its row and alice's member event are both stored,
  // which the poll may do in more than one turn.
  std::vector<nlohmann::json> named;
  auto listed = [&] {
    named.clear();
    for (const nlohmann::json& o : Ok(1, "EnumerateOrgs", nullptr)) {
      if (o["name"] == "refused") named.push_back(o);
    }
    return !named.empty();
  };
  ASSERT_TRUE(PollUntil(listed)) << "the long poll never stored it";
  EXPECT_EQ(named, std::vector<nlohmann::json>{org}) << "the stored organisations so named";
}

// Operations fail in their own words; the asynchronous search gives the overview's error
// with an empty reply error.
TEST_F(AppMethodsTest, OperationsPassTheirError) {
  const std::string c = T(Bytes(32, 'c'));
  // Built operations pass their own error for an unknown organisation or channel.
  const std::pair<const char*, nlohmann::json> built[] = {
      {"MarkMessagesDeleted", {{"OrgID", c}, {"ChannelID", c}, {"Messages", {c}}}},
      {"NewAttachmentBytes", {{"OrgID", c}, {"Bytes", "aGk="}}},
      {"SendMessage", {{"OrgID", c}, {"ChannelID", c}, {"Text", "hi"}}},
  };
  for (const auto& [method, members] : built) {
    nlohmann::json reply = Call(1, method, members);
    const std::string error = reply["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("FindOrgByHash(0x") || error.starts_with("Error getting org row: "))
        << method << ": " << reply.dump();
  }
  nlohmann::json unread = Call(1, "GetUnreadCount", {{"OrgID", c}, {"ChannelID", c}});
  EXPECT_EQ(unread["error"].get<std::string>().rfind("FindChannelRowByHash failed: ", 0), 0u)
      << unread.dump();
  // The transfer operations are built: a cancel of an unknown attachment is no error.
  nlohmann::json cancel = Call(1, "CancelAttachmentUpload", {{"AttachmentID", "YWJj"}});
  EXPECT_EQ(cancel["error"], "") << cancel.dump();
  EXPECT_EQ(cancel["result"], "null") << cancel.dump();
}

// A profile item holding a byte that is no UTF-8 (stored by the object directly: JSON text
// cannot carry it) is read back with U+FFFD in its place, the rest of the text unchanged.
TEST_F(AppMethodsTest, ProfileWithAByteThatIsNoText) {
  ASSERT_TRUE(app_->SetProfile("status", Bytes("in\xFF" "car")));
  nlohmann::json reply = Call(1, "GetProfile", {{"Item", "status"}});
  EXPECT_EQ(reply["error"], "") << reply.dump();
  EXPECT_EQ(reply["result"], "in\uFFFD" "car") << reply.dump();
  // Read by the account id, the same.
  nlohmann::json user = Call(1, "GetUserProfile", {{"AccountID", T(alice_.seeded.Account().Footer.Hash)},
                                                   {"Item", "status"}});
  EXPECT_EQ(user["result"], "in\uFFFD" "car") << user.dump();
}

// The six search methods on alice's object. bob's messages are written into alice's
// channel databases as rows (as the long poll would store them): texts in two channels of
// an organisation, one mentioning alice, one with two attachments; and a third channel of
// the organisation without alice.
TEST_F(AppMethodsTest, SearchMethodsEndToEnd) {
  using search::testing::FixtureMessage;
  const Bytes alice_id = alice_.seeded.Account().Footer.Hash;
  const Bytes bob_id = bob_.seeded.Account().Footer.Hash;
  auto org = app_->NewOrg("shared", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
  ASSERT_TRUE(org) << org.error().Text();
  auto one = app_->NewChannel(*org, {}, "one", {}, false);
  ASSERT_TRUE(one) << one.error().Text();
  auto two = app_->NewChannel(*org, {}, "two", {}, false);
  ASSERT_TRUE(two) << two.error().Text();
  auto backend = app_->backendFor("test");
  ASSERT_TRUE(backend);
  const Bytes three = Bytes(32, '3');
  ASSERT_TRUE(search::testing::StoreChannelRow(**backend, three, *org));

  constexpr uint64_t kDay = 86400000, t0 = 1700 * kDay;
  auto msg = [&](int n, uint64_t time, std::string text) {
    FixtureMessage m;
    m.n = n;
    m.time = time;
    m.text = std::move(text);
    m.authorId = bob_id;
    return m;
  };
  FixtureMessage mention = msg(3, t0 + 2 * kDay, "the rocket is yours");
  mention.mentions = {T(alice_id)};
  FixtureMessage files = msg(4, t0 + 3 * kDay, "files here");
  files.files = {"rocket-plan.pdf", "rocket.png"};
  ASSERT_TRUE(search::testing::StoreChannelMessages(
      **backend, *one,
      {msg(1, t0, "deploy the rocket"), msg(2, t0 + kDay, "rocket fuel"), mention, files}));
  ASSERT_TRUE(search::testing::StoreChannelMessages(
      **backend, *two, {msg(5, t0 + kDay + 3600000, "rocket launch"), msg(6, t0, "nothing")}));
  ASSERT_TRUE(search::testing::StoreChannelMessages(**backend, three, {msg(7, t0, "rocket")}));
  const std::string org_id = T(*org), one_id = T(*one), two_id = T(*two);
  auto id_of = [](int n) { return T(search::testing::MessageId(n)); };

  auto poll_until_finished = [&](const std::string& id) {
    nlohmann::json o;
    EXPECT_TRUE(quor::testing::Eventually([&] {
      o = Ok(1, "PollSearch", {{"Id", id}});
      return o["finished"] == true;
    }));
    return o;
  };
  auto ids = [&](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.is_null() ? "null" : m["id"].get<std::string>());
    return out;
  };

  // Both kinds: per channel the messages and attachment names that hold the word.
  nlohmann::json started = Ok(1, "StartSearch", {{"Id", "all"}, {"Url", "kestivon://search?text=rocket"}});
  EXPECT_EQ(started["error"], "");
  ASSERT_TRUE(started["orgs"].is_object()) << started.dump();
  EXPECT_TRUE(started["orgs"].contains(org_id));
  nlohmann::json all = poll_until_finished("all");
  EXPECT_EQ(all["error"], "");
  EXPECT_EQ(all["results"], 6);
  EXPECT_EQ(all["orgs"][org_id]["channels"], (nlohmann::json{{one_id, 5}, {two_id, 1}}));

  // Message texts only: pages in creation order, none twice.
  Ok(1, "StartSearch", {{"Id", "msg"}, {"Url", "kestivon://search?text=rocket&resulttype=message"}});
  EXPECT_EQ(poll_until_finished("msg")["results"], 4);
  nlohmann::json p1 = Ok(1, "SearchMessageResults", {{"Id", "msg"}, {"OrgId", ""}, {"ChannelId", ""}, {"Start", 0}, {"Stop", 2}});
  nlohmann::json p2 = Ok(1, "SearchMessageResults", {{"Id", "msg"}, {"OrgId", ""}, {"ChannelId", ""}, {"Start", 2}, {"Stop", 4}});
  EXPECT_EQ(p1["error"], "");
  EXPECT_EQ(ids(p1["messages"]), (std::vector<std::string>{id_of(1), id_of(2)}));
  EXPECT_EQ(ids(p2["messages"]), (std::vector<std::string>{id_of(5), id_of(3)}));
  // The organisation's page and one channel's page.
  nlohmann::json org_page = Ok(1, "SearchMessageResults", {{"Id", "msg"}, {"OrgId", org_id}, {"ChannelId", ""}, {"Start", 1}, {"Stop", 3}});
  EXPECT_EQ(ids(org_page["messages"]), (std::vector<std::string>{id_of(2), id_of(5)}));
  nlohmann::json channel_page = Ok(1, "SearchMessageResults", {{"Id", "msg"}, {"OrgId", org_id}, {"ChannelId", two_id}, {"Start", 0}, {"Stop", 1}});
  EXPECT_EQ(ids(channel_page["messages"]), std::vector<std::string>{id_of(5)});
  EXPECT_EQ(channel_page["messages"][0]["text"], "rocket launch");
  // The messages around a hit.
  nlohmann::json context = Ok(1, "SearchMessageContext", {{"Id", "msg"}, {"ChannelId", one_id}, {"MessageId", id_of(2)}, {"Before", 1}, {"After", 2}});
  EXPECT_EQ(context["error"], "");
  EXPECT_EQ(ids(context["before"]), std::vector<std::string>{id_of(1)});
  EXPECT_EQ(ids(context["after"]), (std::vector<std::string>{id_of(3), id_of(4)}));

  // Mentions of alice only.
  Ok(1, "StartSearch", {{"Id", "mention"}, {"Url", "kestivon://search?text=rocket&resulttype=mention"}});
  nlohmann::json mentions = poll_until_finished("mention");
  EXPECT_EQ(mentions["results"], 1);
  nlohmann::json mention_page = Ok(1, "SearchMessageResults", {{"Id", "mention"}, {"OrgId", ""}, {"ChannelId", ""}, {"Start", 0}, {"Stop", 1}});
  EXPECT_EQ(ids(mention_page["messages"]), std::vector<std::string>{id_of(3)});

  // Destroyed: {} and then unknown, with the reply's error empty.
  nlohmann::json destroyed = Call(1, "DestroySearch", {{"Id", "msg"}});
  EXPECT_EQ(destroyed["error"], "");
  EXPECT_EQ(destroyed["result"], nlohmann::json::object());
  nlohmann::json gone = Call(1, "PollSearch", {{"Id", "msg"}});
  EXPECT_EQ(gone["error"], "");
  EXPECT_EQ(gone["result"]["error"], "ID is not in use");
  EXPECT_TRUE(gone["result"]["orgs"].is_null());
  nlohmann::json no_page = Call(1, "SearchMessageResults", {{"Id", "msg"}, {"Start", 0}, {"Stop", 1}});
  EXPECT_EQ(no_page["error"], "");
  EXPECT_EQ(no_page["result"]["error"], "ID not in use");
  EXPECT_EQ(no_page["result"]["messages"], nlohmann::json::array());

  // One id twice; a bad address; the first search untouched.
  nlohmann::json twice = Call(1, "StartSearch", {{"Id", "all"}, {"Url", "kestivon://search?text=x"}});
  EXPECT_EQ(twice["error"], "");
  EXPECT_EQ(twice["result"]["error"], "ID is already in use");
  EXPECT_EQ(Ok(1, "PollSearch", {{"Id", "all"}})["results"], 6);
  nlohmann::json bad = Call(1, "StartSearch", {{"Id", "bad"}, {"Url", "kestivon://SEARCH"}});
  EXPECT_EQ(bad["error"], "");
  EXPECT_EQ(bad["result"]["error"], "not a search url");
  // Search ids belong to one object: bob's session knows none of alice's.
  EXPECT_EQ(Ok(2, "PollSearch", {{"Id", "all"}})["error"], "ID is not in use");
}

// Messages between two objects, every step a method call: alice makes a channel, adds bob
// and sends; bob's enumeration pages through what his store received, his read marker
// moves his unread count, a deletion reaches him, and "CurrentState" shows the direct
// conversation's members, its last message and the counts at stage 1 only.
TEST_F(AppMethodsTest, MessagesReachThePeerThroughTheMethods) {
  const std::string bob = T(bob_.seeded.Account().Footer.Hash);
  auto shared = app_->NewOrg("shared", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
  ASSERT_TRUE(shared) << shared.error().Text();
  const std::string org_id = T(*shared);
  const std::string channel = Ok(1, "NewChannel", {{"OrgID", org_id}, {"Name", "team"}});
  EXPECT_EQ(Ok(1, "ChannelAddMember",
               {{"OrgID", org_id}, {"ChannelID", channel}, {"MemberAccountID", bob},
                {"MemberState", "member"}}),
            "null");

  // Three messages: plain, with other data, and with a push notice for bob.
  std::vector<std::string> ids;
  nlohmann::json sent = Ok(1, "SendMessage", {{"OrgID", org_id}, {"ChannelID", channel}, {"Text", "m0"}});
  ASSERT_TRUE(sent.is_object()) << sent.dump();
  EXPECT_GT(sent["creationTime"].get<int64_t>(), 0);
  EXPECT_EQ(sent["text"], "");
  ids.push_back(sent["id"]);
  sent = Ok(1, "SendMessage", {{"OrgID", org_id}, {"ChannelID", channel}, {"Text", "m1"},
                               {"OtherData", {{"k", 1}}}});
  ids.push_back(sent["id"]);
  sent = Ok(1, "SendMessageWithNotification",
            {{"OrgID", org_id}, {"ChannelID", channel}, {"Text", "m2"},
             {"PushNotifyAccountIDs", {bob}}});
  ids.push_back(sent["id"]);
  ASSERT_EQ(ids.size(), 3u);

  const nlohmann::json where = {{"OrgID", org_id}, {"ChannelID", channel}};
  auto texts = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["text"]);
    return out;
  };
  auto bob_lists = [&](const nlohmann::json& filters) {
    nlohmann::json args = where;
    if (!filters.is_null()) args["Filters"] = filters;
    return Call(2, "EnumerateMessages", args);
  };
  ASSERT_TRUE(quor::testing::Eventually([&] {
    nlohmann::json r = bob_lists(nullptr);
    return r["error"] == "" && r["result"].size() == 3;
  })) << bob_lists(nullptr).dump();
  nlohmann::json all = bob_lists(nullptr)["result"];
  EXPECT_EQ(texts(all), (std::vector<std::string>{"m2", "m1", "m0"}));
  EXPECT_EQ(all[1]["otherData"], R"({"k":1})") << all.dump();
  EXPECT_EQ(all[0]["senderAccountId"], T(alice_.seeded.Account().Footer.Hash));

  // Paging: the id keys are base32 texts, rewritten to the id bytes.
  struct Page {
    const char* name;
    nlohmann::json filters;
    std::vector<std::string> want;
  };
  const Page pages[] = {
      {"limit 1", {{"type", "limit"}, {"limit", "1"}}, {"m2"}},
      {"before", {{"type", "paging-before-id"}, {"limit", "1"}, {"before", ids[2]}}, {"m1"}},
      {"from", {{"type", "paging-from-id"}, {"limit", "5"}, {"before", ids[2]}}, {"m1", "m0"}},
      {"after", {{"type", "paging-after-id"}, {"limit", "1"}, {"after", ids[0]}}, {"m1"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    nlohmann::json r = bob_lists(p.filters);
    ASSERT_EQ(r["error"], "") << r.dump();
    EXPECT_EQ(texts(r["result"]), p.want);
  }
  EXPECT_EQ(bob_lists({{"type", "sideways"}})["error"], "EnumerateMessages failed: Unknown filter sideways");

  // bob's unread count, then his read marker on the newest message.
  EXPECT_EQ(Ok(2, "GetUnreadCount", where), 3);
  nlohmann::json mark = where;
  mark["MessageID"] = ids[2];
  EXPECT_EQ(Ok(2, "SetChannelReadHWM", mark), "null");
  nlohmann::json hwm = Ok(2, "GetChannelReadHWM", where);
  EXPECT_EQ(hwm["messageId"], ids[2]) << hwm.dump();
  EXPECT_EQ(Ok(2, "GetUnreadCount", where), 0);

  // Deletion: two ids at once fail in the operation's words; one reaches bob.
  nlohmann::json two = where;
  two["Messages"] = {ids[0], ids[1]};
  nlohmann::json refused = Call(1, "MarkMessagesDeleted", two);
  EXPECT_NE(refused["error"], "");
  EXPECT_EQ(refused["result"], "");
  nlohmann::json one = where;
  one["Messages"] = {ids[0]};
  EXPECT_EQ(Ok(1, "MarkMessagesDeleted", one), "null");
  EXPECT_TRUE(quor::testing::Eventually([&] {
    nlohmann::json r = bob_lists(nullptr)["result"];
    return r.size() == 3 && r[2]["deleted"] == true;
  })) << bob_lists(nullptr).dump();

  // A direct conversation with a message: "CurrentState" on bob's side.
  const std::string direct = Ok(1, "NewDirectConversation", {{"OrgID", org_id}, {"MemberID", bob}});
  nlohmann::json hello = Ok(1, "SendMessage", {{"OrgID", org_id}, {"ChannelID", direct}, {"Text", "hello"}});
  ASSERT_TRUE(quor::testing::Eventually([&] {
    nlohmann::json r = Call(2, "EnumerateMessages", {{"OrgID", org_id}, {"ChannelID", direct}});
    return r["result"].size() == 1;
  }));
  auto channel_of = [&](const nlohmann::json& state, const std::string& id) {
    for (const auto& o : state["orgs"]) {
      if (o["id"] != org_id || !o["channels"].is_array()) continue;
      for (const auto& c : o["channels"]) {
        if (c["id"] == id) return c;
      }
    }
    ADD_FAILURE() << id << " not in " << state.dump();
    return nlohmann::json();
  };
  nlohmann::json stage1 = Ok(2, "CurrentState", {{"Stage", 1}});
  nlohmann::json d1 = channel_of(stage1, direct);
  EXPECT_EQ(d1["purpose"], "direct message");
  EXPECT_EQ(d1["unreadCount"], 1);
  EXPECT_EQ(d1["lastMessage"]["id"], hello["id"]);
  EXPECT_EQ(d1["lastMessage"]["text"], "hello");
  std::set<std::string> members;
  for (const auto& m : d1["members"]) members.insert(m["accountId"].get<std::string>());
  EXPECT_EQ(members, (std::set<std::string>{bob, T(alice_.seeded.Account().Footer.Hash)}));
  nlohmann::json team1 = channel_of(stage1, channel);
  EXPECT_EQ(team1["unreadCount"], 0);  // read up to the newest
  EXPECT_TRUE(team1["members"].is_null() || team1["members"].empty()) << team1.dump();
  // bob's own entry ends the peers.
  ASSERT_TRUE(stage1["peers"].is_array());
  EXPECT_EQ(stage1["peers"].back()["accountId"], bob);
  EXPECT_EQ(stage1["peers"].back()["keyRingId"], stage1["peers"].back()["fingerprint"]);

  nlohmann::json stage0 = Ok(2, "CurrentState", {{"Stage", 0}});
  nlohmann::json d0 = channel_of(stage0, direct);
  EXPECT_EQ(d0["unreadCount"], 0);
  EXPECT_EQ(d0["lastMessage"]["id"], "");
  EXPECT_EQ(d0["members"].size(), 2u);
}

// An attachment from alice to bob through the methods: alice registers a file and sends it
// with a message; bob starts the download once the upload is done, is told
// "download-complete-event" on his notification queue, and his file equals alice's. Then
// an upload held at its first request is listed as pending and cancelled.
TEST_F(AppMethodsTest, AttachmentReachesThePeerThroughTheMethods) {
  namespace fs = std::filesystem;
  const std::string bob = T(bob_.seeded.Account().Footer.Hash);
  const std::string dir = config::Get("QuorLocalAttachmentDir").value_or("");
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir);
  const fs::path plain = fs::path(dir).parent_path() / "plain";
  fs::create_directories(plain);
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const fs::path source = plain / "plan.bin";
  std::ofstream(source, std::ios::binary) << content;

  auto shared = app_->NewOrg("shared", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
  ASSERT_TRUE(shared) << shared.error().Text();
  const std::string org_id = T(*shared);
  auto made = app_->NewChannel(*shared, {}, "files", {bob_.seeded.Account().Footer.Hash}, false);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string channel = T(*made);
  ReadNotifications(2, bob_notify_);

  const nlohmann::json id = Ok(1, "NewAttachment", {{"OrgID", org_id}, {"FilePath", source.string()}});
  ASSERT_TRUE(id.is_string()) << id.dump();
  nlohmann::json sent = Ok(1, "SendMessage",
                           {{"OrgID", org_id}, {"ChannelID", channel}, {"Text", "the plan"},
                            {"Attachments", {{{"FileName", "plan.bin"}, {"ID", id}}}}});
  const std::string message = sent["id"];
  // The upload finishes: nothing pending on alice's side.
  EXPECT_TRUE(quor::testing::Eventually(
      [&] { return Ok(1, "EnumeratePendingAttachmentTransfers", nullptr).empty(); }));

  // bob's store holds the message and its attachment.
  nlohmann::json received;
  ASSERT_TRUE(quor::testing::Eventually([&] {
    received = Call(2, "EnumerateMessages", {{"OrgID", org_id}, {"ChannelID", channel}})["result"];
    return received.size() == 1;
  }));
  ASSERT_EQ(received[0]["attachments"].size(), 1u) << received.dump();
  EXPECT_EQ(received[0]["attachments"][0]["id"], id);
  EXPECT_EQ(received[0]["attachments"][0]["filename"], "plan.bin");

  EXPECT_EQ(Ok(2, "StartAttachmentDownload", {{"OrgID", org_id}, {"AttachmentID", id},
                                              {"ChannelID", channel}, {"MessageID", message}}),
            "null");
  ASSERT_TRUE(quor::testing::Eventually([&] { return SawChange("download-complete-event", id); }));
  const nlohmann::json path = Ok(2, "StoredAttachmentPath", {{"OrgID", org_id}, {"AttachmentID", id}});
  ASSERT_TRUE(path.is_string()) << path.dump();
  std::ifstream in(path.get<std::string>(), std::ios::binary);
  const std::string downloaded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(downloaded.size(), content.size());
  EXPECT_TRUE(downloaded == content);
  EXPECT_TRUE(Ok(2, "EnumeratePendingAttachmentTransfers", nullptr).empty());

  // An upload held at its first request: listed, then cancelled.
  server().AddFault("HEAD", "files/*/*", loopback::Fault::Stall().Times(1000));
  const nlohmann::json held = Ok(1, "NewAttachmentBytes", {{"OrgID", org_id}, {"Bytes", "aGVsZCBiYWNr"}});
  ASSERT_TRUE(held.is_string()) << held.dump();
  nlohmann::json pending = Ok(1, "EnumeratePendingAttachmentTransfers", nullptr);
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["attachmentId"], held);
  EXPECT_EQ(pending[0]["download"], false);
  EXPECT_EQ(Ok(1, "CancelAttachmentUpload", {{"AttachmentID", held}}), "null");
  EXPECT_TRUE(quor::testing::Eventually(
      [&] { return Ok(1, "EnumeratePendingAttachmentTransfers", nullptr).empty(); }));
  server().ClearFaults();
}

// Membership and channel changes through the methods: bob, added to a new organisation and
// to its channel, finds both; the channel's retention, key rotation and deletion answer
// "null".
TEST_F(AppMethodsTest, MembersAndChannelChangesThroughTheMethods) {
  const std::string bob = T(bob_.seeded.Account().Footer.Hash);
  const std::string org_id = Ok(1, "NewOrg", {{"Name", "acme"}, {"Discoverable", false}})["id"];
  EXPECT_EQ(Ok(1, "OrgAddMember", {{"OrgID", org_id}, {"MemberAccountID", bob}, {"MemberState", "member"}}),
            "null");
  const std::string channel = Ok(1, "NewChannel", {{"OrgID", org_id}, {"Name", "ops"}});
  EXPECT_EQ(Ok(1, "ChannelAddMember", {{"OrgID", org_id}, {"ChannelID", channel},
                                       {"MemberAccountID", bob}, {"MemberState", "member"}}),
            "null");
  EXPECT_TRUE(quor::testing::Eventually([&] {
    nlohmann::json orgs = Call(2, "EnumerateOrgs", nullptr)["result"];
    if (orgs.size() != 1 || orgs[0]["id"] != org_id) return false;
    nlohmann::json channels = Call(2, "EnumerateChannels", {{"OrgID", org_id}})["result"];
    return channels.size() == 1 && channels[0]["id"] == channel && channels[0]["name"] == "ops";
  })) << Call(2, "EnumerateChannels", {{"OrgID", org_id}}).dump();
  nlohmann::json members = Ok(1, "EnumerateOrgMembers", {{"OrgID", org_id}});
  std::set<std::string> accounts;
  for (const auto& m : members) accounts.insert(m["accountId"].get<std::string>());
  EXPECT_EQ(accounts, (std::set<std::string>{bob, T(alice_.seeded.Account().Footer.Hash)}));

  const nlohmann::json where = {{"OrgID", org_id}, {"ChannelID", channel}};
  nlohmann::json retention = where;
  retention["MaxDays"] = -1;
  retention["MaxMessages"] = 2;
  EXPECT_EQ(Ok(1, "SetChannelRetentionPolicy", retention), "null");
  EXPECT_EQ(Ok(1, "RotateChannelSessionKey", where), "null");
  EXPECT_EQ(Ok(1, "DeleteChannel", where), "null");
}

// Each method below otherwise runs only on the scripted object: here every one of them is
// called through the endpoint on a real object, and its reply is checked for its shape
// and for one value that only the real operation can give. alice (session 1) and bob
// (session 2) share an organisation and a channel holding alice's message with an
// attachment; a directory-management account (session 3) and its domain's user carol
// (session 4, her account local and open) make the directory rows.
TEST_F(AppMethodsTest, EveryMethodOnTheRealObject) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  const std::string alice = T(alice_.seeded.Account().Footer.Hash);
  const std::string alice_ring = T(alice_.seeded.KeyRing().Footer.Hash);
  const std::string bob = T(bob_.seeded.Account().Footer.Hash);
  auto shared = app_->NewOrg("shared", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
  ASSERT_TRUE(shared) << shared.error().Text();
  auto made = app_->NewChannel(*shared, {}, "files", {bob_.seeded.Account().Footer.Hash}, false);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string org_id = T(*shared), channel = T(*made);
  const nlohmann::json where = {{"OrgID", org_id}, {"ChannelID", channel}};

  // alice's message with an attachment, uploaded and received by bob.
  const std::string dir = config::Get("QuorLocalAttachmentDir").value_or("");
  ASSERT_FALSE(dir.empty());
  fs::create_directories(dir);
  const nlohmann::json attachment =
      Ok(1, "NewAttachmentBytes", {{"OrgID", org_id}, {"Bytes", "dGhlIHBsYW4="}});
  ASSERT_TRUE(attachment.is_string()) << attachment.dump();
  const std::string message =
      Ok(1, "SendMessage",
         {{"OrgID", org_id},
          {"ChannelID", channel},
          {"Text", "the rocket plan"},
          {"Attachments", {{{"FileName", "plan.txt"}, {"ID", attachment}}}}})["id"];
  ASSERT_TRUE(quor::testing::Eventually(
      [&] { return Ok(1, "EnumeratePendingAttachmentTransfers", nullptr).empty(); }));
  ASSERT_TRUE(quor::testing::Eventually(
      [&] { return Call(2, "EnumerateMessages", where)["result"].size() == 1; }));

  // The directory side: the DMA of "corp" made through the method on a new object, which
  // session 3 reads the notifications of; carol@corp trusts its key ring.
  server().RegisterDirectoryKey(Bytes(32, 'k'), Bytes("org-of-corp-0001"), "corp");
  objects_.push_back(NewApp());
  ASSERT_EQ(registry_.NewSession().value_or(0), 3);
  nlohmann::json dma = Call(3, "CreateDMAccount",
                            {{"Username", ""},
                             {"ServerURI", "localhost"},
                             {"DeviceName", "box"},
                             {"Password", ""},
                             {"Platform", "linux"},
                             {"OSRelease", "6.1"},
                             {"DMK", T(Bytes(32, 'k'))}});
  ASSERT_EQ(dma["error"], "") << dma.dump();
  ReadNotifications(3, nullptr);
  auto carol = apptesting::MakeLocalAccount(server(), secrets_, "carol@corp");
  ASSERT_TRUE(carol) << carol.error().Text();
  objects_.push_back(NewApp());
  ASSERT_TRUE(objects_.back()->StartUp(carol->id));
  ASSERT_EQ(registry_.NewSession().value_or(0), 4);
  EXPECT_TRUE(Ok(4, "FetchLDAPPublicKey",
                 {{"Username", "carol@corp"},
                  {"ServerURI", "localhost"},
                  {"Fingerprint", Ok(3, "KeyRingFingerprint", nullptr)}})
                  .is_null());
  std::shared_future<nlohmann::json> linked;

  // An integration profile as the notifier stores it from a poll reply.
  auto backend = app_->backendFor("test");
  ASSERT_TRUE(backend);
  {
    types::IntegrationProfile profile;
    profile.IntegrationPubID = Bytes(32, 'i');
    profile.Content = Bytes("hook settings");
    auto tx = (*backend)->StartWriteTransaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*backend)->StoreIntegrationProfile(**tx, profile));
    ASSERT_TRUE((*tx)->Close());
  }

  auto channel_member = [&](const nlohmann::json& list, const std::string& account) {
    for (const auto& m : list) {
      if (m["accountId"] == account) return m;
    }
    return nlohmann::json();
  };
  auto org_state_of_bob = [&] {
    return channel_member(Ok(1, "EnumerateOrgMembers", {{"OrgID", org_id}}), bob)["state"];
  };
  std::string bob_channel_state;  // set by the NewChannelMemberState row
  // Session 5: a real object that has opened no account. The result of `method` there,
  // after checking that a method calling an operation fails on that session.
  objects_.push_back(NewApp());
  ASSERT_EQ(registry_.NewSession().value_or(0), 5);
  auto unopened = [&](std::string_view method, const nlohmann::json& params) {
    const nlohmann::json lookup = Call(5, "GetPeer", {{"PeerUsername", "bob"}});
    EXPECT_NE(lookup["error"].get<std::string>().find("no account is open"), std::string::npos)
        << lookup.dump();
    return Ok(5, method, params);
  };
  struct Row {
    std::string method;
    int session;
    nlohmann::json params;
    std::function<void(const nlohmann::json&)> check;  // of the result, the reply's error empty
    std::function<nlohmann::json()> reply = nullptr;    // in place of the plain call
  };
  const Row rows[] = {
      {"PeerData", 1, nullptr,
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, (nlohmann::json{{"accountId", alice},
                                      {"keyRingId", alice_ring},
                                      {"username", ""},
                                      {"fingerprint", alice_ring}}));
       }},
      // The next three methods answer a fixed value after the session check alone and
      // call no operation: each is called where the real object holds what a lookup
      // would give, and on a real object with no account open, where a method that calls
      // an operation fails.
      {"FetchPeer", 1, {{"PeerUsername", "bob"}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_EQ(unopened("FetchPeer", {{"PeerUsername", "bob"}}), "null");
       },
       [&] {
         EXPECT_EQ(Ok(1, "GetPeer", {{"PeerUsername", "bob"}})["accountId"], bob);
         return Call(1, "FetchPeer", {{"PeerUsername", "bob"}});
       }},
      {"GetPeerProfiles", 1, {{"Item", "mood"}, {"Since", 5}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "");
         EXPECT_EQ(unopened("GetPeerProfiles", {{"Item", "mood"}, {"Since", 5}}), "");
       },
       [&] {
         EXPECT_EQ(Ok(1, "SetProfile", {{"Item", "mood"}, {"Content", "curious"}}), "null");
         auto profiles = app_->GetPeerProfiles("mood", 5);
         EXPECT_TRUE(profiles && profiles->Profiles.size() == 1 &&
                     profiles->Profiles[0]->Content == Bytes("curious") &&
                     profiles->NewestCreationTime > 5)
             << (profiles ? std::to_string(profiles->Profiles.size()) + " rows"
                          : profiles.error().Text());
         return Call(1, "GetPeerProfiles", {{"Item", "mood"}, {"Since", 5}});
       }},
      {"ConfirmEmail",
       1,
       {{"Username", "zoe@example.com"}, {"ServerURI", "localhost"}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_FALSE(server().EmailCode("zoe@example.com").empty());
       }},
      {"GetSetupLDAPLink",
       1,
       {{"OrgID", org_id}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "https://localhost/console/?org=" + org_id + "&area=setupldap");
       }},
      {"GetDomainClaimLink",
       1,
       {{"OrgID", org_id}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "https://localhost/console/?org=" + org_id + "&area=domainclaiming");
       }},
      {"EnumerateProfiles",
       1,
       {{"Item", "status"}},
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 1u) << r.dump();
         EXPECT_EQ(r[0]["accountId"], alice);
         EXPECT_EQ(r[0]["item"], "status");
         EXPECT_EQ(r[0]["content"], "on the moon");
       },
       [&] {
         EXPECT_EQ(Ok(1, "SetProfile", {{"Item", "status"}, {"Content", "on the moon"}}), "null");
         return Call(1, "EnumerateProfiles", {{"Item", "status"}});
       }},
      {"EnumerateIntegrationProfiles", 1, nullptr,
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 1u) << r.dump();
         EXPECT_EQ(r[0]["integrationPubID"], T(Bytes(32, 'i')));
         EXPECT_EQ(r[0]["content"], "hook settings");
       }},
      {"IsMutedByPreferences",
       1,
       {{"OrgID", org_id}, {"ChannelID", channel}, {"SenderID", bob}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, true);
         EXPECT_EQ(Ok(1, "IsMutedByPreferences",
                      {{"OrgID", org_id}, {"ChannelID", org_id}, {"SenderID", bob}}),
                   false);
       },
       [&] {
         const std::string muted = nlohmann::json::array({channel}).dump();
         EXPECT_TRUE(Ok(1, "SetAccountPreferences", {{"Preferences", {{"muted-channels", muted}}}})
                         .is_null());
         nlohmann::json reply;
         EXPECT_TRUE(quor::testing::Eventually([&] {
           reply = Call(1, "IsMutedByPreferences",
                        {{"OrgID", org_id}, {"ChannelID", channel}, {"SenderID", bob}});
           return reply["result"] == true;
         }));
         return reply;
       }},
      {"Search",
       2,
       {{"OrgID", org_id}, {"ChannelID", channel}, {"Search", "rocket"}},
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 1u) << r.dump();
         EXPECT_EQ(r[0]["type"], "message");
         EXPECT_EQ(r[0]["data"]["id"], message);
         EXPECT_EQ(r[0]["data"]["text"], "the rocket plan");
         EXPECT_EQ(r[0]["data"]["senderAccountId"], alice);
       }},
      {"NewChannelMemberState", 1, nullptr,
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_EQ(channel_member(Ok(1, "EnumerateChannelMembers", where), bob)["state"],
                   bob_channel_state);
       },
       [&] {
         // bob's other state of the two a member may have.
         const nlohmann::json before =
             channel_member(Ok(1, "EnumerateChannelMembers", where), bob)["state"];
         EXPECT_TRUE(before == "a" || before == "m") << before;
         bob_channel_state = before == "a" ? "m" : "a";
         nlohmann::json params = where;
         params["MemberAccountID"] = bob;
         params["MemberState"] = bob_channel_state;
         return Call(1, "NewChannelMemberState", params);
       }},
      {"EnumerateChannelMembers", 1, where,
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 2u) << r.dump();
         EXPECT_EQ(channel_member(r, alice)["channelId"], channel);
         EXPECT_EQ(channel_member(r, bob)["username"], "bob");
         EXPECT_EQ(channel_member(r, bob)["keyringId"], T(bob_.seeded.KeyRing().Footer.Hash));
       }},
      {"EnumerateChannelMemberHistory", 1, where,
       [&](const nlohmann::json& r) {
         ASSERT_EQ(r.size(), 3u) << r.dump();  // alice's, bob's and bob's new state
         EXPECT_EQ(r[0]["accountId"], bob);
         EXPECT_EQ(r[0]["state"], bob_channel_state);
         EXPECT_EQ(r[0]["authorId"], alice);
       }},
      {"NewOrgMemberState",
       1,
       {{"OrgID", org_id}, {"MemberAccountID", bob}, {"MemberState", "a"}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_EQ(org_state_of_bob(), "a");
       }},
      {"SetOrgMemberState",
       1,
       {{"OrgID", org_id}, {"MemberAccountID", bob}, {"MemberState", "m"}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_EQ(org_state_of_bob(), "m");
       }},
      {"UpdateAttachmentPath",
       1,
       {{"AttachmentID", attachment}, {"NewPath", "/elsewhere/renamed.txt"}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_EQ(Ok(1, "StoredAttachmentPath", {{"OrgID", org_id}, {"AttachmentID", attachment}}),
                   (fs::path(dir) / attachment.get<std::string>() / "renamed.txt").string());
       }},
      // bob's store has the attachment of the message but no file of it (an empty stored
      // path); the answer changes neither and starts no download.
      {"VerifyAttachmentDownload", 2, {{"OrgID", org_id}, {"AttachmentID", attachment}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_TRUE(Ok(2, "EnumeratePendingAttachmentTransfers", nullptr).empty());
         EXPECT_EQ(Ok(2, "StoredAttachmentPath", {{"OrgID", org_id}, {"AttachmentID", attachment}}), "");
         EXPECT_EQ(unopened("VerifyAttachmentDownload",
                            {{"OrgID", org_id}, {"AttachmentID", attachment}}),
                   "null");
       },
       [&] {
         EXPECT_EQ(Ok(2, "StoredAttachmentPath", {{"OrgID", org_id}, {"AttachmentID", attachment}}), "");
         return Call(2, "VerifyAttachmentDownload", {{"OrgID", org_id}, {"AttachmentID", attachment}});
       }},
      // bob's download, held at its first request, is cancelled.
      {"CancelAttachmentDownload",
       2,
       {{"AttachmentID", attachment}},
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_TRUE(quor::testing::Eventually(
             [&] { return Ok(2, "EnumeratePendingAttachmentTransfers", nullptr).empty(); }));
         server().ClearFaults();
       },
       [&] {
         server().AddFault("GET", "files/*/*/*/*", loopback::Fault::Stall().Times(1000));
         EXPECT_EQ(Ok(2, "StartAttachmentDownload",
                      {{"OrgID", org_id},
                       {"AttachmentID", attachment},
                       {"ChannelID", channel},
                       {"MessageID", message}}),
                   "null");
         nlohmann::json pending = Ok(2, "EnumeratePendingAttachmentTransfers", nullptr);
         EXPECT_EQ(pending.size(), 1u) << pending.dump();
         EXPECT_EQ(pending[0]["download"], true) << pending.dump();
         return Call(2, "CancelAttachmentDownload", {{"AttachmentID", attachment}});
       }},
      // carol's link waits for the DMA's answer to the bind request it causes.
      {"LinkLDAPAccount", 3, nullptr,
       [&](const nlohmann::json& r) {
         ASSERT_TRUE(r.is_string()) << r.dump();
         EXPECT_EQ(r.get<std::string>().size(), 32u);
         EXPECT_EQ(linked.wait_for(20s), std::future_status::ready);
       },
       [&] {
         linked = std::async(std::launch::async, [this] {
                    return Call(4, "LinkToLDAP", {{"LDAPPassword", "directory pw"}});
                  }).share();
         nlohmann::json bind;
         EXPECT_TRUE(quor::testing::Eventually([&] {
           bind = FirstChange("ldap-bind-request");
           return !bind.is_null();
         }));
         EXPECT_EQ(bind["data"]["username"], "carol@corp");
         return Call(3, "LinkLDAPAccount",
                     {{"Username", "carol@corp"},
                      {"ServerURI", "localhost"},
                      {"SecureExchangeToken", bind["data"]["secureExchangeToken"]},
                      {"Level2Secret", bind["data"]["level2Secret"]}});
       }},
      {"LinkToLDAP", 4, nullptr,
       [&](const nlohmann::json& r) {
         EXPECT_EQ(r, "null");
         EXPECT_EQ(Ok(4, "LDAPed", nullptr), true);
       },
       [&] { return linked.valid() ? linked.get() : nlohmann::json(); }},
  };

  std::set<std::string> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    covered.insert(row.method);
    const nlohmann::json reply =
        row.reply ? row.reply() : Call(row.session, row.method, row.params);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    EXPECT_EQ(reply["error"], "") << reply.dump();
    row.check(reply["result"]);
  }
  EXPECT_EQ(covered, (std::set<std::string>{"CancelAttachmentDownload",
                                            "ConfirmEmail",
                                            "EnumerateChannelMemberHistory",
                                            "EnumerateChannelMembers",
                                            "EnumerateIntegrationProfiles",
                                            "EnumerateProfiles",
                                            "FetchPeer",
                                            "GetDomainClaimLink",
                                            "GetPeerProfiles",
                                            "GetSetupLDAPLink",
                                            "IsMutedByPreferences",
                                            "LinkLDAPAccount",
                                            "LinkToLDAP",
                                            "NewChannelMemberState",
                                            "NewOrgMemberState",
                                            "PeerData",
                                            "Search",
                                            "SetOrgMemberState",
                                            "UpdateAttachmentPath",
                                            "VerifyAttachmentDownload"}));
}

// The directory flow through the methods, the test playing both front ends: a directory
// management account (DMA) made by "CreateDMAccount" sets up user@corp; the user's object
// trusts the DMA's key ring and makes its device with "CreateLDAPDevice", which completes
// once the DMA's session, reading its notifications, answers the "ldap-bind-request" with
// "LDAPBindResponse" and the level-2 secret of the set-up.
class DirectoryMethodsTest : public apptesting::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    server().RegisterDirectoryKey(Bytes(32, 'k'), Bytes("org-of-corp-0001"), "corp");
    nlohmann::json config = nlohmann::json::object();
    for (const char* key : kConfigKeys) config[key] = config::Get(key).value_or("");
    ASSERT_TRUE(registry_.Config(config.dump()));
    ASSERT_TRUE(registry_.NewSession());  // 1: the DMA
    ASSERT_TRUE(registry_.NewSession());  // 2: the user
  }
  void TearDown() override {
    if (pending_.valid()) pending_.wait();
    AppTest::TearDown();
    objects_.clear();
  }
  nlohmann::json Call(int session, std::string_view method, nlohmann::json params) {
    params["SessionID"] = session;
    nlohmann::json body = {{"token", kToken}, {"method", method}, {"params", {params}}};
    HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = body.dump();
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    return nlohmann::json::parse(endpoint_.Handle(r).body);
  }
  // The next change of `type` on `session`'s queue, others skipped; null after 20 s.
  nlohmann::json NextChange(int session, std::string_view type) {
    Session* s = registry_.Find(session);
    if (s == nullptr) return nullptr;
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::jthread watchdog([&](std::stop_token own) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, own, std::chrono::seconds(20), [&] { return done; })) stop.request_stop();
    });
    nlohmann::json found;
    while (found.is_null()) {
      std::optional<TakenNotification> taken = TakeNotification(registry_, *s, stop.get_token());
      if (!taken) break;
      if (!taken->converted) continue;
      nlohmann::json j = nlohmann::json::parse(taken->converted->dump());
      if (j.is_object()) j = nlohmann::json::array({j});
      for (auto& c : j) {
        if (c.is_object() && c.value("type", "") == type) found = c;
      }
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    return found;
  }

  quor::testing::LogCapture log_;
  std::vector<std::shared_ptr<quorapp::quorAppImpl>> objects_;
  SessionRegistry registry_{[this]() -> Result<std::shared_ptr<quorapp::QuorApp>> {
                              objects_.push_back(NewApp());
                              return std::shared_ptr<quorapp::QuorApp>(objects_.back());
                            },
                            [](std::string_view) {}};
  const MethodTable table_ = dispatchRunners();
  RpcEndpoint endpoint_{table_, kToken, registry_};
  std::shared_future<nlohmann::json> pending_;
};

TEST_F(DirectoryMethodsTest, DirectoryAccountSetsUpAndLogsInAUser) {
  // The DMA with generated name and password.
  nlohmann::json dma = Call(1, "CreateDMAccount",
                            {{"Username", ""}, {"ServerURI", "localhost"}, {"DeviceName", "box"},
                             {"Password", ""}, {"Platform", "linux"}, {"OSRelease", "6.1"},
                             {"DMK", T(Bytes(32, 'k'))}});
  ASSERT_EQ(dma["error"], "") << dma.dump();
  EXPECT_TRUE(dma["result"]["username"].get<std::string>().starts_with("DMA")) << dma.dump();
  EXPECT_EQ(dma["result"]["password"].get<std::string>().size(), 32u);
  EXPECT_EQ(Call(1, "LDAPed", {})["result"], false);

  // The DMA sets the user up: a password and a 32-byte level-2 secret in standard base64.
  nlohmann::json setup = Call(1, "SetupLDAPAccount", {{"Username", "user@corp"}, {"ServerURI", "localhost"}});
  ASSERT_EQ(setup["error"], "") << setup.dump();
  EXPECT_EQ(setup["result"]["password"].get<std::string>().size(), 32u);
  const std::string level2 = setup["result"]["level2Secret"];
  auto secret = util::FromBase64Std(level2);
  ASSERT_TRUE(secret) << level2;
  EXPECT_EQ(secret->size(), 32u);

  // The user's object trusts the DMA's key ring.
  nlohmann::json fingerprint = Call(1, "KeyRingFingerprint", {});
  ASSERT_EQ(fingerprint["error"], "");
  nlohmann::json trusted = Call(2, "FetchLDAPPublicKey", {{"Username", "user@corp"}, {"ServerURI", "localhost"},
                                                          {"Fingerprint", fingerprint["result"]}});
  ASSERT_EQ(trusted["error"], "") << trusted.dump();
  EXPECT_TRUE(trusted["result"].is_null());

  // The device creation waits for the DMA's answer to the bind request.
  pending_ = std::async(std::launch::async, [this] {
               return Call(2, "CreateLDAPDevice",
                           {{"Username", "user@corp"}, {"ServerURI", "localhost"},
                            {"DeviceName", "laptop"}, {"LDAPPassword", "directory pw"},
                            {"Platform", "linux"}, {"OSRelease", "6.1"}});
             }).share();
  nlohmann::json bind = NextChange(1, "ldap-bind-request");
  ASSERT_FALSE(bind.is_null()) << "no bind request reached the DMA's session";
  EXPECT_EQ(bind["data"]["username"], "user@corp");
  EXPECT_EQ(bind["data"]["password"], "directory pw");
  nlohmann::json answered = Call(1, "LDAPBindResponse",
                                 {{"Username", "user@corp"}, {"ServerURI", "localhost"},
                                  {"SecureExchangeToken", bind["data"]["secureExchangeToken"]},
                                  {"Level2Secret", level2}});
  EXPECT_EQ(answered["error"], "") << answered.dump();
  ASSERT_EQ(pending_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  nlohmann::json created = pending_.get();
  EXPECT_EQ(created["error"], "") << created.dump();
  EXPECT_EQ(created["result"], "null") << created.dump();
  EXPECT_EQ(Call(2, "LDAPed", {})["result"], true);
  EXPECT_EQ(Call(2, "Identifier", {})["result"]["username"], "user@corp");

  nlohmann::json untrust = Call(2, "UntrustLDAPPublicKey", {{"Username", "plain"}, {"ServerURI", "localhost"}});
  EXPECT_EQ(untrust["error"], "Account identifier is not an email") << untrust.dump();
}

}  // namespace
}  // namespace quor::glue
