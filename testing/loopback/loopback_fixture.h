#pragma once

// LoopbackServerTest: the fixture of tests that talk to the loopback messaging server. It
// starts a server with the suite's options, fills the configuration registry for the
// client (QuorServHost "localhost", QuorServPort, QuorUseTLS), has the test CA and the
// server's leaf ready for the client's pins, and fails the test at tear-down when the
// server saw a violation that the test did not take. Tests only.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorlib/config/config.h"
#include "testing/loopback/curl_client.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/pki.h"

namespace quor::loopback {

class LoopbackServerTest : public ::testing::Test {
 protected:
  // The options of the fixture's server; a suite overrides them.
  virtual LoopbackOptions ServerOptions() const { return {}; }

  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>(ServerOptions());
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().Text();
    const LoopbackOptions& o = server_->Options();
    config::Set("QuorServHost", "", o.host);
    config::Set("QuorServPort", "", std::to_string(*port));
    config::Set("QuorUseTLS", "", o.tls ? "true" : "false");
  }

  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    for (const std::string& v : server_->TakeViolations()) ADD_FAILURE() << "violation: " << v;
  }

  LoopbackServer& server() { return *server_; }
  // For the client's pins: the CA its servers chain to, and the leaf this server presents.
  const std::string& CaPem() const { return TestPki::Get().CaPem(); }
  const std::string& LeafPem() const { return TestPki::Get().LeafPem(server_->Options().leaf); }
  // A bare client of this server.
  CurlOptions ClientOptions() const {
    CurlOptions o;
    o.port = server_->Port();
    o.tls = server_->Options().tls;
    o.host = server_->Options().host;
    return o;
  }

  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace quor::loopback
