// What every method row does before and around a method's Run: the session check of a
// session-bound record, the context a method is given, and the result conventions. Driven
// through the endpoint, so that the reply bytes are the ones the front end receives.

#include "quorappglue/glue/method_table.h"

#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "testing/app/fake_quorapp.h"
#include "quorlib/config/config.h"
#include "testing/log_capture.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>

#include <map>
#include <stop_token>

namespace quor::glue {

namespace {

using testfixture::kToken;

// Sessions 1 to 7 of a registry whose application objects tell their session number as
// their account id.
class NumberedSessions {
 public:
  NumberedSessions()
      : registry_(
            [this]() -> Result<std::shared_ptr<quorapp::QuorApp>> {
              auto app = std::make_shared<quor::testing::FakeQuorApp>();
              app->onAccountPubID = [n = ++made_] { return std::to_string(n); };
              return app;
            },
            [](std::string_view) {}) {
    EXPECT_TRUE(registry_.Config("{}"));  // session 0 ("0"); numbers from 1 follow
    made_ = 0;
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(registry_.NewSession());
  }
  SessionRegistry& registry() { return registry_; }

 private:
  int made_ = 0;
  SessionRegistry registry_;
};

int runs = 0;  // calls of SessionArgs::Run

// A session-bound record that reports the session it was given.
struct SessionArgs {
  int64_t SessionID = 0;
  static auto Fields() { return std::array{Field<&SessionArgs::SessionID>("SessionID")}; }
  Result<nlohmann::json> Run(CallContext& ctx) {
    ++runs;
    return "session " + ctx.session->Glue().app().AccountPubID();
  }
};

// Reports what its context holds besides a session.
struct ContextArgs {
  Result<nlohmann::json> Run(CallContext& ctx) {
    return nlohmann::json{{"session", ctx.session != nullptr},
                          {"config", ctx.config->Get("QuorServHost").value_or("")},
                          {"stoppable", ctx.stop.stop_possible()},
                          {"stopped", ctx.stop.stop_requested()}};
  }
};

struct ChangesArgs {
  Result<nlohmann::json> Run(CallContext&) { return StateChanged(); }
};

std::string Reply(const std::string& error, const std::string& result) {
  return "{\n  \"error\": \"" + error + "\",\n  \"result\": " + result + "\n}";
}

class MethodRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.Add<SessionArgs>("Session");
    table_.Add<ContextArgs>("Context");
    table_.Add<ChangesArgs>("Changes");
    runs = 0;
  }

  std::string Call(RpcEndpoint& endpoint, std::string_view method, std::string_view params,
                   std::stop_token stop = {}) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = "{\"token\":\"" + std::string(kToken) + "\",\"method\":\"" + std::string(method) +
             "\",\"params\":" + std::string(params) + "}";
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    r.stop = std::move(stop);
    return endpoint.Handle(r).body;
  }

  MethodTable table_;
  NumberedSessions sessions_;
  RpcEndpoint endpoint_{table_, kToken, sessions_.registry()};
  quor::testing::LogCapture log_;
};

TEST_F(MethodRowTest, TheSessionCheckComesBeforeRun) {
  const std::pair<const char*, std::string> cases[] = {
      {R"([{"SessionID":7}])", Reply("", "\"session 7\"")},
      {R"([{"SessionID":7.9}])", Reply("", "\"session 7\"")},
      {R"([{"SessionID":0}])", Reply("Invalid session: 0", "\"\"")},
      {R"([{"SessionID":-3}])", Reply("Invalid session: 0", "\"\"")},
      {R"([{}])", Reply("Invalid session: 0", "\"\"")},
      {R"([null])", Reply("Invalid session: 0", "\"\"")},
      {R"([{"SessionID":8}])", Reply("Unknown session", "\"\"")},
  };
  for (const auto& [params, reply] : cases) {
    runs = 0;
    EXPECT_EQ(Call(endpoint_, "Session", params), reply) << params;
    EXPECT_EQ(runs, reply.find("session 7") != std::string::npos ? 1 : 0) << params;
  }
  EXPECT_TRUE(log_.sink().Contains("Error: Unknown session"));
}

// Before the session registry exists, every session number is unknown.
TEST_F(MethodRowTest, WithoutARegistryEverySessionIsUnknown) {
  RpcEndpoint endpoint(table_, kToken);
  EXPECT_EQ(Call(endpoint, "Session", R"([{"SessionID":7}])"), Reply("Unknown session", "\"\""));
  EXPECT_EQ(runs, 0);
}

TEST_F(MethodRowTest, AMethodWithoutSessionGetsTheRegistryAndTheRequestsStopToken) {
  config::ResetForTest();
  config::Set("QuorServHost", "", "example.org");
  std::stop_source stop;
  EXPECT_EQ(Call(endpoint_, "Context", "[{}]", stop.get_token()),
            "{\n  \"error\": \"\",\n  \"result\": {\n    \"config\": \"example.org\",\n"
            "    \"session\": false,\n    \"stoppable\": true,\n    \"stopped\": false\n  }\n}");
  stop.request_stop();
  EXPECT_NE(Call(endpoint_, "Context", "[{}]", stop.get_token()).find("\"stopped\": true"),
            std::string::npos);
  config::ResetForTest();
}

// A state-changing method answers the string "null", not the JSON literal.
TEST_F(MethodRowTest, AStateChangeAnswersTheStringNull) {
  EXPECT_EQ(Call(endpoint_, "Changes", "[{}]"), Reply("", "\"null\""));
}

}  // namespace
}  // namespace quor::glue
