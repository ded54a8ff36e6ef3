// The list methods and "CurrentState" through the endpoint on the real application object,
// its account opened against the loopback server. Operations the application object does
// not have yet answer their own error, which the methods pass on.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace quor::apptesting {
namespace {

constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";

class EnumerationAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(Open());
    auto bob = MakeLocalAccount(server(), secrets_, "bob");
    ASSERT_TRUE(bob) << bob.error().Text();
    bob_ = std::move(*bob);
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend);
    auto stored = (*backend)->StoreEventBucket({bob_.seeded.Account(), bob_.seeded.KeyRing()});
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_TRUE(registry_.Config("{}"));
    ASSERT_TRUE(registry_.NewSession());  // session 1: alice's opened object
  }

  struct Reply {
    std::string error;
    nlohmann::json result;
  };
  Reply Call(std::string_view method, const nlohmann::json& params) {
    glue::HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = nlohmann::json{{"token", kToken}, {"method", method}, {"params", {params}}}.dump();
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    auto body = nlohmann::json::parse(endpoint_.Handle(r).body);
    return {body["error"].get<std::string>(), body["result"]};
  }

  LocalAccount bob_;
  glue::SessionRegistry registry_{
      [this]() -> Result<std::shared_ptr<quorapp::QuorApp>> { return app_; },
      [](std::string_view) {}};
  glue::MethodTable table_ = glue::dispatchRunners();
  glue::RpcEndpoint endpoint_{table_, kToken, registry_};
  quor::testing::LogCapture log_;
};

TEST_F(EnumerationAppTest, ListsWhatTheStoreHolds) {
  auto org = app_->NewOrg("acme", {{bob_.seeded.KeyRing().Footer.Hash, 'm'}});
  ASSERT_TRUE(org) << org.error().Text();
  auto channel = app_->NewChannel(*org, {}, "general", {}, false);
  ASSERT_TRUE(channel) << channel.error().Text();
  const std::string org_text = util::UserStrFromID(*org);

  Reply r = Call("EnumerateOrgs", {{"SessionID", 1}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.result.size(), 1u) << r.result;
  EXPECT_EQ(r.result[0]["id"], org_text);
  EXPECT_EQ(r.result[0]["name"], "acme");
  EXPECT_TRUE(r.result[0]["channels"].is_null());

  // The store's member history holds the two member events, newest first, each with its
  // account.
  r = Call("EnumerateOrgMemberHistory", {{"SessionID", 1}, {"OrgID", org_text}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.result.size(), 2u) << r.result;
  EXPECT_EQ(r.result[0]["accountId"], util::UserStrFromID(bob_.seeded.Account().Footer.Hash));

  // Every account the store holds, the own among them.
  r = Call("EnumeratePeerAccounts", {{"SessionID", 1}});
  ASSERT_EQ(r.error, "");
  std::set<std::string> names;
  for (const auto& account : r.result) names.insert(account["username"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"alice", "bob"}));

  // Channels: the channel row with its name record.
  r = Call("EnumerateChannels", {{"SessionID", 1}, {"OrgID", org_text}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.result.size(), 1u) << r.result;
  EXPECT_EQ(r.result[0]["id"], util::UserStrFromID(*channel));
  EXPECT_EQ(r.result[0]["name"], "general");

  // An unknown organisation: nothing, not null.
  r = Call("EnumerateChannels", {{"SessionID", 1}, {"OrgID", "not base32!"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result, nlohmann::json::array());

  // Join requests: none.
  r = Call("EnumerateOrgJoinRequests", {{"SessionID", 1}, {"OrgID", org_text}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result, nlohmann::json::array());

  // No messages yet.
  r = Call("EnumerateMessages",
           {{"SessionID", 1}, {"OrgID", org_text}, {"ChannelID", util::UserStrFromID(*channel)}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result, nlohmann::json::array());

  r = Call("CurrentState", {{"SessionID", 1}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result["orgs"].size(), 1u) << r.result;
}

}  // namespace
}  // namespace quor::apptesting
