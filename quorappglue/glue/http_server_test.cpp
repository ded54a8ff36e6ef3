// The HTTP server in process, with handlers that stand for methods that take their time:
// a call in progress is not subject to the idle or head limits, and the stop token of a
// request is raised when the server shuts its connections down. The limits themselves
// are tested on the real binary (process_robustness_test.cpp).

#include "quorappglue/glue/http_server.h"

#include "testing/http_test_client.h"
#include "testing/log_capture.h"

#include <arpa/inet.h>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
    } else if (auto it = kReplies.find(std::string(request.Path())); it != kReplies.end()) {
      r = it->second;
    } else {
      r.body = "quick";
    }
    return r;
  }

  // Replies of every shape the server writes, by path.
  static inline const std::map<std::string, HttpResponse> kReplies = [] {
    std::map<std::string, HttpResponse> m;
    HttpResponse rpc;  // as the endpoint answers a call
    rpc.headers = {{"Access-Control-Allow-Origin", "*"},
                   {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                   {"X-Powered-By", "quorappglue"},
                   {"Content-Type", "application/json; charset=utf-8"}};
    rpc.body = "{\n  \"error\": \"\",\n  \"result\": 42\n}";
    m["/rpc"] = rpc;
    HttpResponse empty;  // an answered preflight
    empty.headers = {{"Access-Control-Allow-Origin", "*"}};
    m["/empty"] = empty;
    HttpResponse refused;  // an error that ends the connection
    refused.status = 415;
    refused.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    refused.body = "{\"Error\":\"Bad Content-Type\"}";
    refused.close = true;
    m["/refused"] = refused;
    HttpResponse odd;  // a status without a standard reason, a header the handler repeats
    odd.status = 299;
    odd.headers = {{"x-b", "1"}, {"X-A", "2"}, {"x-b", "3"}};
    odd.body = std::string(70'000, 'z');  // more than one segment
    m["/odd"] = odd;
    return m;
  }();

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

// A connected socket to the server under test, for requests written and replies read byte
// for byte.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Write(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // `n` bytes, or fewer when the connection ends first.
  std::string Read(size_t n) {
    std::string out;
    char buf[16 * 1024];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the server has closed the connection (nothing more comes).
  bool Ended() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// What the HTTP library's serializer writes for `reply` to a request of `version`: the whole
// message, or its head alone for a HEAD request.
std::string SerializerBytes(const HttpResponse& reply, unsigned version, bool keep_alive,
                            bool head_only) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  std::ostringstream out;
  if (head_only) {
    out << res.base();
  } else {
    out << res;
  }
  return out.str();
}

// The reply's bytes on the wire are the HTTP library's own serialization of it, for every
// shape of reply and request: status line and reason, the handler's fields in its order, the
// connection and length fields, the body or (HEAD) none of it. Each connection answers a
// second request after the first when it is kept alive, so a reply that wrote more or fewer
// bytes than the serializer would shows in the next one too.
TEST_F(HttpServerTest, RepliesAreTheSerializersBytes) {
  const struct {
    const char* name;
    std::string request;  // up to the empty line; a body is added when `body`
    std::string path;
    unsigned version;
    bool keep_alive;  // what the request asks for
    bool head_only;
    bool body;
  } cases[] = {
      {"a call", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", "/rpc", 11,
       true, false, true},
      {"an empty reply", "OPTIONS /empty HTTP/1.1\r\nHost: x\r\n", "/empty", 11, true, false, false},
      {"a reply that closes", "POST /refused HTTP/1.1\r\nHost: x\r\n", "/refused", 11, false, false,
       true},
      {"the client closes", "GET /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", "/rpc", 11, false,
       false, false},
      {"HEAD", "HEAD /rpc HTTP/1.1\r\nHost: x\r\n", "/rpc", 11, true, true, false},
      {"HTTP/1.0", "GET /rpc HTTP/1.0\r\n", "/rpc", 10, false, false, false},
      {"HTTP/1.0 kept alive", "GET /rpc HTTP/1.0\r\nConnection: keep-alive\r\n", "/rpc", 10, true,
       false, false},
      {"a status without a reason, repeated fields, a long body", "GET /odd HTTP/1.1\r\nHost: x\r\n",
       "/odd", 11, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse& reply = SlowHandler::kReplies.at(c.path);
    const bool kept = c.keep_alive && !reply.close;
    const std::string expected = SerializerBytes(reply, c.version, kept, c.head_only);
    RawConnection conn(listener_->Port());
    ASSERT_TRUE(conn.connected());
    std::string request = c.request;
    request += c.body ? "Content-Length: 2\r\n\r\n{}" : "\r\n";
    ASSERT_TRUE(conn.Write(request));
    EXPECT_EQ(conn.Read(expected.size()), expected);
    if (kept) {
      ASSERT_TRUE(conn.Write("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::string next = SerializerBytes(SlowHandler::kReplies.at("/empty"), 11, true, false);
      EXPECT_EQ(conn.Read(next.size()), next);
    } else {
      EXPECT_TRUE(conn.Ended());
    }
  }
}

// With every connection taken, a new one is served in the room of the one idle longest,
// while a call in progress keeps its connection; a body the body budget has no room for is
// refused with 503 before it is read, and one that fits is served.
TEST(HttpServerRoom, IdleConnectionsMakeRoomAndBodiesShareOneBudget) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  auto listening = stoppable_listener::StoppableListener::Listen("0");
  ASSERT_TRUE(listening) << listening.error().Text();
  stoppable_listener::StoppableListener listener(std::move(*listening));
  ServerLimits limits;
  limits.max_connections = 3;
  limits.body_budget = 1000;
  HttpServer server(handler, limits);
  std::thread serving([&] { (void)server.Serve(listener); });

  std::thread caller([&] {
    testclient::HttpClient client(listener.Port());
    try {
      (void)client.Send("GET", "/until-stop");
    } catch (const std::runtime_error&) {
    }
  });
  handler.started_.Wait();
  RawConnection older(listener.Port());
  RawConnection newer(listener.Port());
  ASSERT_TRUE(older.connected() && newer.connected());

  testclient::HttpClient client(listener.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  EXPECT_TRUE(older.Ended());
  EXPECT_FALSE(handler.stopped_);

  const testclient::Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(client.Send("POST", "/quick", std::string(1001, ' '), json).status, 503);
  EXPECT_EQ(client.Send("POST", "/quick", std::string(1000, ' '), json).body, "quick");
  EXPECT_TRUE(log.sink().Contains("to make room for the one from"));
  EXPECT_TRUE(log.sink().Contains("refused a request body: the bodies being read take the budget"));

  server.CloseConnections();
  caller.join();
  listener.Stop();
  serving.join();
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
