// The organisation and channel methods on the real application object, through the RPC
// endpoint, against the loopback server; the methods whose operations the object has not
// built yet pass its error on.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/config/config.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <string>

namespace quor::glue {
namespace {

constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";

std::string T(const Bytes& id) { return util::UserStrFromID(id); }

class AppMethodsTest : public apptesting::AppTest {
 protected:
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
    ASSERT_TRUE(bob_app_->StartUp(bob_.id));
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
    AppTest::TearDown();
    bob_app_.reset();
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
  nlohmann::json poll = Call(1, "PollSearch", {{"Id", "s"}});
  EXPECT_EQ(poll["error"], "");
  EXPECT_EQ(poll["result"]["error"], "PollSearch: not built yet");
}

}  // namespace
}  // namespace quor::glue
