// The native client's host name and date checks stay on for a pinned leaf: pinning a leaf
// that is expired, or that names another host, does not make it acceptable. A program of
// its own: its pins differ from the other client tests'.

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

const auto* const kPins = ::testing::AddGlobalTestEnvironment(
    new TestPinsEnvironment({{"localhost", Leaf::kExpired}, {"127.0.0.1", Leaf::kOtherName}}));

TEST(PinnedLeafTest, NameAndDateChecksStayOn) {
  struct Case {
    const char* name;
    Leaf served;
    const char* host;
    bool compared;  // the handshake passed and the pin comparison refused the leaf
  };
  const Case cases[] = {
      {"the pinned expired leaf", Leaf::kExpired, "localhost", false},
      {"the pinned leaf of another name", Leaf::kOtherName, "127.0.0.1", false},
      // For contrast: a valid leaf that is not the pinned one gets to the comparison.
      {"a valid leaf, not the pinned one", Leaf::kLocalhost, "localhost", true},
  };
  UseClient(ClientKind::kNative);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::LoopbackOptions options;
    options.leaf = c.served;
    options.host = c.host;
    loopback::LoopbackServer server(options);
    auto port = server.Start();
    ASSERT_TRUE(port) << port.error().Text();
    config::Set("QuorServHost", "", c.host);
    config::Set("QuorServPort", "", std::to_string(*port));
    config::Set("QuorUseTLS", "", "true");

    quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
    HTTPTask task;
    task.HTTPMethod = "GET";
    task.URI = ComputeActionHTTPAddress("start-new-session");
    task.Headers = {{"Build-Identifier", BuildIdentifier()}};
    auto reply = task.Execute({}, {});
    server.Stop();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(URLError())) << reply.error().Text();
    EXPECT_TRUE(server.Log().empty());
    EXPECT_TRUE(capture.sink().Contains("debug: Disabling WinHTTP CA for " + std::string(c.host)));
    EXPECT_EQ(capture.sink().Contains("error: validation for"), c.compared)
        << capture.sink().Text();
  }
  config::ResetForTest();
}

}  // namespace
}  // namespace quor::quorapphttp
