#pragma once

// A session of the real registry on a scripted application object, and calls through the
// endpoint, for the tests of the method families.

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "testing/app/endpoint_values.h"
#include "testing/app/fake_quorapp.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quor::glue::testfixture {

using namespace client_backend;
using quor::testing::FakeQuorApp;
using quorapp::RowList;
using quorapp::StringMap;

// The failure of a scripted operation.
inline const Error kBroken = Error::New("Operation failed: broken");

// What a scripted operation notes of an account identifier and of a secret.
inline std::string Ident(const apptypes::AccountIdentifier& id) {
  return id.Username + "@@" + id.ServerURI;
}
inline std::string Secret(const util::SecretBytes& s) { return std::string(s.view()); }

// `value`, or kBroken when `fail`.
template <class T>
Result<T> Or(bool fail, T value) {
  if (fail) return Fail(kBroken);
  return value;
}
inline Result<void> OrVoid(bool fail) {
  if (fail) return Fail(kBroken);
  return {};
}

// Accounts 'a' and 'b' exist; every other id fails to load, so a row naming 'x' does not
// convert. Channel 'd' is a direct conversation, 'x' has no name row.
class ScriptedSession : public ::testing::Test {
 protected:
  ScriptedSession() {
    app_->onGetAccountFromID = [](const Bytes& id) -> Result<std::shared_ptr<AccountRow>> {
      if (id != Id('a') && id != Id('b')) return Fail("GetAccountFromID failed: no rows");
      auto a = std::make_shared<AccountRow>();
      a->Id = id;
      a->Email = id == Id('a') ? "alice@example.org" : "bob@example.org";
      return a;
    };
    app_->onGetChannelName = [](const Bytes& id) -> Result<std::shared_ptr<ChannelNameRow>> {
      if (id == Id('x')) return Fail("GetChannelName failed: no rows");
      auto n = std::make_shared<ChannelNameRow>();
      n->Channel = id;
      n->Name = id == Id('d') ? "" : "general";
      n->Purpose = id == Id('d') ? "direct message" : "talk";
      return n;
    };
    EXPECT_TRUE(registry_.Config("{}"));
    EXPECT_TRUE(registry_.NewSession());  // session 1
  }

  struct Reply {
    std::string error;
    nlohmann::json result;
  };
  Reply Call(std::string_view method, const nlohmann::json& params) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    r.body = nlohmann::json{{"token", kToken}, {"method", method}, {"params", {params}}}.dump();
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    auto body = nlohmann::json::parse(endpoint_.Handle(r).body);
    return {body["error"].get<std::string>(), body["result"]};
  }

  std::shared_ptr<FakeQuorApp> app_ = std::make_shared<FakeQuorApp>();
  SessionRegistry registry_{[this]() -> Result<std::shared_ptr<quorapp::QuorApp>> { return app_; },
                            [](std::string_view) {}};
  MethodTable table_ = dispatchRunners();
  RpcEndpoint endpoint_{table_, kToken, registry_};
  quor::testing::LogCapture log_;
};

}  // namespace quor::glue::testfixture
