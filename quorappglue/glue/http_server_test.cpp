// The HTTP server in process, with handlers that stand for methods that take their time:
// a call in progress is not subject to the idle or head limits, and the stop token of a
// request is raised when the server shuts its connections down. The limits themselves
// are tested on the real binary (process_robustness_test.cpp).

#include "quorappglue/glue/http_server.h"

#include "testing/http_test_client.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quor::glue {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortLimit = 100ms;

// "/slow" takes kSlowCall, as a method that waits for the server would; "/until-stop"
// returns once its request's stop token is raised.
class SlowHandler final : public HttpHandler {
 public:
  static constexpr auto kSlowCall = 4 * kShortLimit;

  HttpResponse Handle(HttpRequest& request) override {
    HttpResponse r;
    if (request.Path() == "/slow") {
      std::this_thread::sleep_for(kSlowCall);  // the method's own time
      r.body = "done";
    } else if (request.Path() == "/until-stop") {
      started_.Close();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, request.stop, [] { return false; });
      stopped_ = request.stop.stop_requested();
      r.body = "stopped";
    } else {
      r.body = "quick";
    }
    return r;
  }

  Signal started_;
  std::atomic<bool> stopped_{false};
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = stoppable_listener::StoppableListener::Listen("0");
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::make_unique<stoppable_listener::StoppableListener>(std::move(*listener));
    ServerLimits limits;
    limits.head_timeout = kShortLimit;
    limits.idle_timeout = kShortLimit;
    server_ = std::make_unique<HttpServer>(handler_, limits);
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  void TearDown() override {
    listener_->Stop();
    serving_.join();
    server_.reset();
  }

  quor::testing::LogCapture log_;
  SlowHandler handler_;
  std::unique_ptr<stoppable_listener::StoppableListener> listener_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
};

// A call that runs four times the idle and head limits is answered, and its connection
// stays open for the next call.
TEST_F(HttpServerTest, ACallInProgressIsNotIdle) {
  testclient::HttpClient client(listener_->Port());
  testclient::HttpReply r =
      client.Send("POST", "/slow", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_TRUE(r.keep_alive);
  EXPECT_EQ(server_->OpenConnections(), 1u);
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  EXPECT_FALSE(log_.sink().Contains("closing a connection"));
}

TEST_F(HttpServerTest, ClosingTheConnectionsRaisesTheStopTokenOfACall) {
  std::thread caller([&] {
    testclient::HttpClient client(listener_->Port());
    // The call ends with the stop; whether its reply leaves before the socket is shut down
    // is a race of no consequence, so either outcome is fine here.
    try {
      (void)client.Send("GET", "/until-stop");
    } catch (const std::runtime_error&) {
    }
  });
  handler_.started_.Wait();
  server_->CloseConnections();  // returns once the call has returned
  EXPECT_TRUE(handler_.stopped_);
  caller.join();
}

TEST(ConnectionsWithin, HalfOfWhatTheOpenFileLimitLeaves) {
  const struct {
    size_t wanted;
    uint64_t max_files;
    size_t served;
  } cases[] = {
      {512, 1024, 448}, {512, 20000, 512}, {10, 1024, 10},
      {512, 129, 1},    {512, 100, 1},     {512, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionsWithin(c.wanted, c.max_files), c.served)
        << c.wanted << " within " << c.max_files;
  }
}

}  // namespace
}  // namespace quor::glue
