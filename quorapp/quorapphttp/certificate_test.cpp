// Which server certificates each client accepts: the pinned "localhost" (its leaf for the
// native client, its CA for the portable one) and a host that is not pinned.

#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/build_identifier.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/quorapphttp/request.h"
#include "testing/http_client_testing.h"
#include "testing/log_capture.h"
#include "testing/loopback/loopback_server.h"

#include <gtest/gtest.h>

namespace quor::quorapphttp {
namespace {

using loopback::Leaf;
using loopback::LoopbackOptions;
using loopback::LoopbackServer;

// The server starts a session for a client that sends the build: the request reaches the
// server only when the client accepted its certificate.
Result<apptypes::HTTPResponse> StartSession() {
  HTTPTask task;
  task.HTTPMethod = "GET";
  task.URI = ComputeActionHTTPAddress("start-new-session");
  task.Headers = {{"Build-Identifier", BuildIdentifier()}};
  return task.Execute({}, {});
}

class CertificateTest : public ::testing::Test {
 protected:
  void TearDown() override { config::ResetForTest(); }

  // A server of `options`, configured as the client's server.
  std::unique_ptr<LoopbackServer> Serve(LoopbackOptions options) {
    auto server = std::make_unique<LoopbackServer>(options);
    auto port = server->Start();
    EXPECT_TRUE(port) << port.error().Text();
    config::Set("QuorServHost", "", options.host);
    config::Set("QuorServPort", "", std::to_string(port.value_or(0)));
    config::Set("QuorUseTLS", "", options.tls ? "true" : "false");
    return server;
  }
};

TEST_F(CertificateTest, OverTls) {
  constexpr const char* kPinRefused =
      "error: validation for localhost failed: Failure to validate certificate";
  struct Case {
    const char* name;
    Leaf leaf;
    const char* host;
    bool native_ok;
    bool portable_ok;
    // The native client's refusal: the pin comparison (kPinRefused), or the handshake's
    // own checks (nullptr: no comparison ran).
    const char* native_refusal;
  };
  const Case cases[] = {
      {"the pinned leaf", Leaf::kLocalhost, "localhost", true, true, nullptr},
      {"another leaf of the pinned CA", Leaf::kLocalhostSecondSerial, "localhost", false, true,
       kPinRefused},
      {"a leaf of another CA", Leaf::kOtherCa, "localhost", false, false, kPinRefused},
      {"a leaf for another name", Leaf::kOtherName, "localhost", false, false, nullptr},
      {"an expired leaf", Leaf::kExpired, "localhost", false, false, nullptr},
      {"a host that is not pinned", Leaf::kLocalhost, "127.0.0.1", false, false, nullptr},
  };
  for (const Case& c : cases) {
    for (ClientKind kind : {ClientKind::kNative, ClientKind::kPortable}) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(kind));
      LoopbackOptions options;
      options.leaf = c.leaf;
      options.host = c.host;
      auto server = Serve(options);
      UseClient(kind);
      quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
      auto reply = StartSession();
      const bool want_ok = kind == ClientKind::kNative ? c.native_ok : c.portable_ok;
      server->Stop();
      if (want_ok) {
        ASSERT_TRUE(reply) << reply.error().Text();
        EXPECT_EQ(reply->StatusCode, 200);
        EXPECT_EQ(server->Log().size(), 1u);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().Is(URLError())) << reply.error().Text();
        EXPECT_TRUE(server->Log().empty()) << "a request went out";
      }
      if (kind != ClientKind::kNative) continue;
      const bool pinned = std::string_view(c.host) == "localhost";
      EXPECT_EQ(
          capture.sink().Contains("debug: Disabling WinHTTP CA for localhost to pin certificates"),
          pinned);
      if (!c.native_ok) {
        EXPECT_TRUE(capture.sink().Contains("error: runRequest (4): ")) << capture.sink().Text();
      }
      if (c.native_refusal != nullptr) {
        EXPECT_EQ(capture.sink().Count(c.native_refusal), 1) << capture.sink().Text();
      } else {
        EXPECT_FALSE(capture.sink().Contains("error: validation for")) << capture.sink().Text();
      }
    }
  }
}

TEST_F(CertificateTest, PlainHttpToAPinnedHost) {
  LoopbackOptions options;
  options.tls = false;
  options.host = "localhost";
  for (ClientKind kind : {ClientKind::kNative, ClientKind::kPortable}) {
    SCOPED_TRACE(Name(kind));
    auto server = Serve(options);
    UseClient(kind);
    quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
    auto reply = StartSession();
    server->Stop();
    if (kind == ClientKind::kPortable) {
      // No TLS, no pins.
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(server->Log().size(), 1u);
      continue;
    }
    // The pinned host's check runs whatever the scheme, and there is no certificate.
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(URLError()));
    EXPECT_TRUE(capture.sink().Contains("debug: setting insecure flag"));
    EXPECT_TRUE(capture.sink().Contains(
        "error: validation for localhost failed: Error: Failure to get server certificate context: "))
        << capture.sink().Text();
    EXPECT_TRUE(server->Log().empty());
  }
}

}  // namespace
}  // namespace quor::quorapphttp
