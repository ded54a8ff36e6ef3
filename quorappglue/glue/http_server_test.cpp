// The HTTP server in process, with handlers that stand for methods that take their time:
// a call in progress is not subject to the idle or head limits, and the stop token of a
// request is raised when the server shuts its connections down. The limits themselves
// are tested on the real binary (process_robustness_test.cpp).

#include "quorappglue/glue/http_server.h"

#include "quorlib/chan/clock.h"
#include "testing/eventually.h"
#include "testing/http_test_client.h"
#include "testing/raw_connection.h"
#include "testing/log_capture.h"

#include <arpa/inet.h>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <random>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Limits of `max_connections` without a grace for new connections: room is made by
// progress alone, however slowly a loaded machine runs the test.
ServerLimits RoomLimits(size_t max_connections) {
  ServerLimits limits;
  limits.max_connections = max_connections;
  limits.new_connection_grace = 0ms;
  return limits;
}

// "/slow" takes kSlowCall, as a method that waits for the server would; "/until-stop", a
// call that has shown the token, returns once its request's stop token is raised; "/hold",
// a request that has not shown it, works until its stop token is raised. A body that begins
// with kToken shows the token in its first bytes.
class SlowHandler final : public HttpHandler {
 public:
  static constexpr auto kSlowCall = 4 * kShortLimit;
  static constexpr std::string_view kToken = "token";

  bool PeekToken(const HttpRequest& head, std::string_view prefix) override {
    EXPECT_TRUE(head.body.empty());
    EXPECT_LE(prefix.size(), kPeekBytes);
    ++peeks_;
    return prefix.starts_with(kToken);
  }

  HttpResponse Handle(HttpRequest& request) override {
    HttpResponse r;
    if (request.Path() == "/hold") {
      hold_started_.Close();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, request.stop, [] { return false; });
      hold_stopped_ = request.stop.stop_requested();
      r.body = "held";
    } else if (request.Path() == "/slow") {
      slow_started_.Close();
      std::this_thread::sleep_for(kSlowCall);  // the method's own time
      r.body = "done";
    } else if (request.Path() == "/until-stop") {
      if (request.token_shown && !request.token_shown()) return r;
      started_.Close();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, request.stop, [] { return false; });
      stopped_ = request.stop.stop_requested();
      r.body = "stopped";
    } else if (request.Path() == "/call") {
      // A call that has shown the token: never closed for room while it runs.
      if (request.token_shown && !request.token_shown()) return r;
      r.body = "called";
    } else if (request.Path() == "/big") {
      r.body = std::string(kBigReply, 'b');
    } else if (request.Path() == "/ws") {
      r.upgrade_websocket = true;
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

  // A websocket that never shows the token: read until it ends.
  void ServeWebsocket(WebsocketConn& conn) override {
    while (conn.ReadMessage()) {
    }
  }

  static constexpr size_t kBigReply = 8 << 20;
  // The looks at bodies' first bytes: a body of less than kPeekBytes is looked at after
  // each read that brings bytes of it, once their read has been marked as progress.
  std::atomic<int> peeks_{0};
  Signal slow_started_;
  Signal started_;
  std::atomic<bool> stopped_{false};
  Signal hold_started_;
  std::atomic<bool> hold_stopped_{false};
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
  ServerLimits limits = RoomLimits(3);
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

// A server of a test's own on a free port, with `limits`, serving until the end of the
// scope.
class Served {
 public:
  Served(HttpHandler& handler, ServerLimits limits)
      : listener_([] {
          auto listening = stoppable_listener::StoppableListener::Listen("0");
          if (!listening) throw std::runtime_error(listening.error().Text());
          return std::move(*listening);
        }()),
        server_(handler, limits),
        serving_([this] { (void)server_.Serve(listener_); }) {}
  ~Served() {
    server_.CloseConnections();
    listener_.Stop();
    serving_.join();
  }
  int Port() const { return listener_.Port(); }
  HttpServer& server() { return server_; }

 private:
  stoppable_listener::StoppableListener listener_;
  HttpServer server_;
  std::thread serving_;
};

std::string Post(std::string_view path, size_t length, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The connections the log names closed for room: those waiting for a request, those in
// one, and those whose request was being handled without having shown the token.
void ExpectClosedForRoom(quor::testing::LogCapture& log, int waiting, int in_a_request,
                         int handling = 0) {
  EXPECT_EQ(log.sink().Count("waiting for a request), to make room"), waiting);
  EXPECT_EQ(log.sink().Count("in a request), to make room"), in_a_request);
  EXPECT_EQ(log.sink().Count("handling a request that has not shown the token), to make room"),
            handling);
}

// A connected socket of a caller, with what it needs to tell how its connection ended.
class CallerSocket {
 public:
  explicit CallerSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &len);
    port_ = ntohs(own.sin_port);
  }
  ~CallerSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  int port() const { return port_; }

  enum class Outcome { kAnswered, kReset, kEndedWithoutReset };
  // Sends one request and reads its reply, which ends in `last`. Without a reply: kReset
  // when the server reset the connection (it left bytes of ours unread), else
  // kEndedWithoutReset (it took all we sent). `cut(port)` tells early that the server took
  // the request and closed the connection on purpose.
  template <class Cut>
  Outcome Call(std::string_view request, std::string_view last, Cut&& cut) {
    if (!Send(request)) return Outcome::kReset;
    return Await(last, cut);
  }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The end of Call: reads the reply of what was sent.
  template <class Cut>
  Outcome Await(std::string_view last, Cut&& cut) {
    std::string got;
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        if (got.ends_with(last)) return Outcome::kAnswered;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Outcome::kReset;
      break;
    }
    // Ended: a server that closes with bytes of ours unread resets the connection when it
    // closes its socket, right after ending it.
    for (int waited = 0; waited < 5000; waited += 50) {
      pollfd p{fd_, 0, 0};
      if (::poll(&p, 1, 50) == 1) return Outcome::kReset;
      if (cut(port_)) break;
    }
    return Outcome::kEndedWithoutReset;
  }

 private:
  int fd_;
  bool connected_ = false;
  int port_ = 0;
};

// With every connection taken, room is made by the connection that has gone longest without
// progress, whatever it is doing: one in the middle of its request head as well as one that
// waits. A client that keeps calling, and a call that has shown the token, stay.
TEST(HttpServerRoom, TheConnectionLongestWithoutProgressMakesRoom) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits = RoomLimits(4);
  Served served(handler, limits);

  std::thread caller([&] {
    testclient::HttpClient client(served.Port());
    try {
      (void)client.Send("GET", "/until-stop");
    } catch (const std::runtime_error&) {
    }
  });
  handler.started_.Wait();
  // A head that stopped half way, and a connection that never sent.
  testclient::RawConnection stalled(served.Port());
  ASSERT_TRUE(stalled.Send("POST /quick HTTP/1.1\r\nHost: x\r\n"));
  // Its half head is in a request once the server has taken it; until then, bytes of a
  // request that wait on their socket keep their connection.
  ASSERT_TRUE(quor::testing::Eventually([&] {
    return served.server().OpenConnections() == 2 && served.server().WaitingConnections() == 0;
  }));
  testclient::RawConnection idle(served.Port());
  // A client that calls before each new connection: its reply is its newest progress.
  testclient::HttpClient active(served.Port());
  EXPECT_EQ(active.Send("GET", "/quick").body, "quick");

  // The stalled and the idle connection make room, in either order.
  testclient::HttpClient first(served.Port());
  EXPECT_EQ(first.Send("GET", "/quick").body, "quick");
  EXPECT_EQ(active.Send("GET", "/quick").body, "quick");
  testclient::HttpClient second(served.Port());
  EXPECT_EQ(second.Send("GET", "/quick").body, "quick");
  EXPECT_TRUE(stalled.ClosedWithin(5000));
  EXPECT_TRUE(idle.ClosedWithin(5000));
  // Then the connection of the first, waiting since its reply. A connection is labelled by
  // what its task does: one whose reply has gone but whose task has not yet gone back to
  // its wait (a loaded machine) is still in its request.
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().WaitingConnections() == 3; }));
  EXPECT_EQ(active.Send("GET", "/quick").body, "quick");
  testclient::HttpClient third(served.Port());
  EXPECT_EQ(third.Send("GET", "/quick").body, "quick");
  EXPECT_EQ(active.Send("GET", "/quick").body, "quick");
  EXPECT_EQ(log.sink().Count("which made no progress for the longest"), 3);
  ExpectClosedForRoom(log, 2, 1);

  EXPECT_FALSE(handler.stopped_);
  served.server().CloseConnections();
  caller.join();
  EXPECT_TRUE(handler.stopped_);
}

// A call that shows the token in its body's first bytes is spared from then on, while the
// rest of its body arrives and while it is handled, however long that takes: a connection
// that opened after it and sent nothing is closed instead.
TEST(HttpServerRoom, ACallThatShowsTheTokenFirstIsSparedFromItsFirstBytes) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits = RoomLimits(2);
  Served served(handler, limits);

  const std::string body = std::string(SlowHandler::kToken) + std::string(995, ' ');
  testclient::RawConnection caller(served.Port());
  ASSERT_TRUE(caller.Send(Post("/slow", body.size(), "Connection: close\r\n") + body.substr(0, 10)));
  // Its first bytes are in: it is in its request, and older than the idle connection.
  ASSERT_TRUE(quor::testing::Eventually([&] {
    return served.server().OpenConnections() == 1 && served.server().WaitingConnections() == 0;
  }));
  testclient::RawConnection idle(served.Port());
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  EXPECT_TRUE(idle.ClosedWithin(5000));
  ASSERT_TRUE(caller.Send(body.substr(10)));
  handler.slow_started_.Wait();
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  // The client's connection waits again; then it makes room.
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().WaitingConnections() == 1; }));
  testclient::RawConnection newer(served.Port());
  ASSERT_TRUE(newer.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::optional<std::string> answered = newer.ReadUntilClosed();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->ends_with("quick")) << *answered;
  std::optional<std::string> reply = caller.ReadUntilClosed();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with("done")) << "the call that showed the token was cut: " << *reply;
  ExpectClosedForRoom(log, 2, 0);
}

// A request that has arrived whole and is being handled, but has not shown the token, is
// not spared: closed for room, its handler's stop is requested, its reply is not sent and
// its connection is reset, so that its client would send it again.
TEST(HttpServerRoom, ARequestHandledBeforeTheTokenIsStoppedAndReset) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.max_connections = 1;
  Served served(handler, limits);

  CallerSocket caller(served.Port());
  ASSERT_TRUE(caller.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  handler.hold_started_.Wait();
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  EXPECT_EQ(caller.Await("held", [](int) { return false; }), CallerSocket::Outcome::kReset);
  EXPECT_TRUE(quor::testing::Eventually([&] { return handler.hold_stopped_.load(); }));
  ExpectClosedForRoom(log, 0, 0, 1);
}

// A call sent ahead of the reply to the call before it (pipelined) is not spared while it
// is handled: its connection has the progress of its last read or write, and a peer that
// sends calls and reads no reply would otherwise hold its slot while the server works
// through them.
TEST(HttpServerRoom, ACallSentAheadOfTheReplyBeforeItIsNotSpared) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.max_connections = 1;
  Served served(handler, limits);

  testclient::RawConnection ahead(served.Port());
  ASSERT_TRUE(ahead.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  handler.slow_started_.Wait();
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  // Reset once its handler has returned (the first reply waits unread before the end).
  EXPECT_TRUE(quor::testing::Eventually([&] { return ahead.ClosedWithin(100); }));
  ExpectClosedForRoom(log, 0, 0, 1);
}

// A test hook that holds the first task to run it until `resume` is closed, closing `paused`
// once it holds it; later tasks pass.
struct PausedOnce {
  Signal paused, resume;
  std::atomic<bool> first{true};
  std::function<void()> Hook() {
    return [this] {
      if (!first.exchange(false)) return;
      paused.Close();
      resume.Wait();
    };
  }
};

// A request that its task has taken whole but not yet looked at is not closed for room
// either, however long the task is kept from running there: it is answered, and room is
// made by a connection that waits.
TEST(HttpServerRoom, ARequestTakenWholeIsNotClosedForRoomBeforeItIsParsed) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  PausedOnce pause;
  ServerLimits limits = RoomLimits(2);
  limits.pause_after_wait = pause.Hook();
  Served served(handler, limits);

  testclient::RawConnection caller(served.Port());
  ASSERT_TRUE(caller.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  pause.paused.Wait();
  // Calls after it: their replies are newer progress than the paused task's read.
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  // Both connections wait: the caller's task has not looked at its request yet.
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().WaitingConnections() == 2; }));
  testclient::RawConnection newer(served.Port());
  EXPECT_TRUE(newer.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::optional<std::string> answered = newer.ReadUntilClosed();
  pause.resume.Close();
  std::optional<std::string> reply = caller.ReadUntilClosed();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with("quick")) << "the request taken whole was cut: " << *reply;
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->ends_with("quick")) << *answered;
  ExpectClosedForRoom(log, 1, 0);
}

// The server's end of `c`'s connection: the socket of this process whose address is c's
// peer and whose peer is c; -1 when there is none.
int ServerEndOf(const testclient::RawConnection& c) {
  sockaddr_in mine{}, theirs{};
  socklen_t n = sizeof mine;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &n) != 0) return -1;
  n = sizeof theirs;
  if (::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&theirs), &n) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in at{}, to{};
    socklen_t at_n = sizeof at, to_n = sizeof to;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &at_n) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&to), &to_n) == 0 &&
        at.sin_family == AF_INET && at.sin_port == theirs.sin_port &&
        to.sin_port == mine.sin_port) {
      return fd;
    }
  }
  return -1;
}

// Sends `bytes` on `c` and waits until the server has read them.
void SendAndWaitUntilRead(testclient::RawConnection& c, std::string_view bytes) {
  const int server_end = ServerEndOf(c);
  ASSERT_GE(server_end, 0);
  ASSERT_TRUE(c.Send(bytes));
  EXPECT_TRUE(quor::testing::Eventually([&] {
    int unread = -1;
    return ::ioctl(server_end, FIONREAD, &unread) == 0 && unread == 0;
  }));
}

// Sends `bytes` of a body of less than kPeekBytes on `c` and waits until the server has
// looked at them: their read is then marked as the connection's progress.
void SendAndWaitUntilLookedAt(SlowHandler& handler, testclient::RawConnection& c,
                              std::string_view bytes) {
  const int before = handler.peeks_;
  SendAndWaitUntilRead(c, bytes);
  EXPECT_TRUE(quor::testing::Eventually([&] { return handler.peeks_ > before; }));
}

// Calls "/quick" on `c` as its last request, and expects the reply ("refused" names what it
// got otherwise).
void ExpectQuickLastCall(testclient::RawConnection& c, std::string_view refused) {
  ASSERT_TRUE(c.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::optional<std::string> reply = c.ReadUntilClosed();
  ASSERT_TRUE(reply) << refused;
  EXPECT_TRUE(reply->ends_with("quick")) << refused << ": " << *reply;
}

// On a machine so loaded that every connection that could make room reads or writes while
// the server decides, the new connection is not refused: the one that had gone longest
// without progress is closed all the same.
TEST(HttpServerRoom, ConnectionsThatMoveWhileRoomIsMadeStillMakeIt) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  std::vector<testclient::RawConnection> bodies;
  std::atomic<bool> first{true};
  ServerLimits limits = RoomLimits(2);
  // Each body takes a byte more, and the server reads it, while room is being made.
  limits.choosing_room = [&] {
    if (!first.exchange(false)) return;
    for (testclient::RawConnection& c : bodies) SendAndWaitUntilLookedAt(handler, c, "b");
  };
  Served served(handler, limits);

  for (int i = 0; i < 2; ++i) {
    bodies.emplace_back(served.Port());
    ASSERT_TRUE(bodies.back().Send(Post("/quick", 1000) + "b"));
  }
  // Both are in their bodies once the server has taken their first bytes.
  ASSERT_TRUE(quor::testing::Eventually([&] {
    return served.server().OpenConnections() == 2 && served.server().WaitingConnections() == 0;
  }));
  testclient::RawConnection newer(served.Port());
  ExpectQuickLastCall(newer, "refused");
  EXPECT_FALSE(first) << "room was made without the bodies moving";
  EXPECT_EQ(log.sink().Count("refused the connection"), 0);
  ExpectClosedForRoom(log, 0, 1);
}

// A connection accepted less than the grace ago stands for a client whose call has not
// arrived yet, or whose task a loaded machine keeps from running: it makes room for a new
// one only when no older connection could, moving or not. Once its grace is over it is as
// any other. Among connections all within it, the one accepted first makes room, whatever
// it does; a grace never makes the server refuse a new connection.
TEST(HttpServerRoom, ANewConnectionMakesRoomOnlyAfterOlderOnes) {
  const struct {
    const char* name;
    bool mover_older_than_the_grace;  // the clock moves past the grace between the two
    bool both_older_than_the_grace;   // and once more before the new connection
    bool fresh_closed;
  } cases[] = {
      {"a new connection beside an older one that moves", true, false, false},
      {"its grace over", true, true, true},
      {"both within the grace", false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    quor::testing::LogCapture log;
    SlowHandler handler;
    auto clock = std::make_shared<ManualClock>();
    std::vector<testclient::RawConnection> movers;
    std::atomic<bool> first{true};
    ServerLimits limits;
    limits.max_connections = 2;
    limits.clock = clock;
    limits.new_connection_grace = 1s;
    // The older connection takes a byte more of its body, and the server reads it, while
    // room is being made.
    limits.choosing_room = [&] {
      if (!first.exchange(false)) return;
      SendAndWaitUntilLookedAt(handler, movers.front(), "b");
    };
    Served served(handler, limits);

    movers.emplace_back(served.Port());
    ASSERT_TRUE(movers.front().Send(Post("/quick", 1000) + "b"));
    ASSERT_TRUE(quor::testing::Eventually([&] {
      return served.server().OpenConnections() == 1 && served.server().WaitingConnections() == 0;
    }));
    if (tc.mover_older_than_the_grace) clock->Advance(2s);
    // Accepted after the mover's last progress, and silent: the one longest without it.
    testclient::RawConnection fresh(served.Port());
    ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().OpenConnections() == 2; }));
    if (tc.both_older_than_the_grace) clock->Advance(2s);

    testclient::RawConnection newer(served.Port());
    ExpectQuickLastCall(newer, "refused");
    EXPECT_FALSE(first) << "room was made without the mover moving";
    if (tc.fresh_closed) {
      EXPECT_TRUE(fresh.ClosedWithin(5000));
      ExpectClosedForRoom(log, 1, 0);
    } else {
      EXPECT_TRUE(movers.front().ClosedWithin(5000));
      ExpectQuickLastCall(fresh, "the new connection was cut");
      ExpectClosedForRoom(log, 0, 1);
    }
    EXPECT_EQ(log.sink().Count("refused the connection"), 0);
  }
}

// Body bytes take the budget as they arrive, not as they are declared; a body that finds
// the budget taken closes the body that has gone longest without progress and is served;
// with no body to close, it is refused with 503.
TEST(HttpServerRoom, BodiesTakeTheBudgetAsTheyArrive) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.body_budget = 1000;
  Served served(handler, limits);

  testclient::RawConnection declared(served.Port());
  ASSERT_TRUE(declared.Send(Post("/quick", 900) + std::string(100, ' ')));
  // Its 100 bytes have arrived when the next body is read: it comes after the server has
  // answered a request sent after them.
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  const testclient::Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(client.Send("POST", "/quick", std::string(700, ' '), json).body, "quick");
  EXPECT_FALSE(declared.ClosedWithin(0));

  // Most of it arrives, then nothing: the next body makes room.
  ASSERT_TRUE(declared.Send(std::string(700, ' ')));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client.Send("POST", "/quick", std::string(700, ' '), json).body, "quick");
  EXPECT_TRUE(declared.ClosedWithin(5000));
  EXPECT_TRUE(log.sink().Contains("bytes of the body budget and had made no progress for"));

  EXPECT_EQ(client.Send("POST", "/quick", std::string(1001, ' '), json).status, 503);
}

// Limits of a 1000-byte body budget under which, while room is chosen, `act` runs once on
// the connection that `on` names by then (none: nothing runs).
ServerLimits BudgetActingWhileRoomIsChosen(std::atomic<testclient::RawConnection*>& on,
                                           std::function<void(testclient::RawConnection&)> act) {
  ServerLimits limits;
  limits.body_budget = 1000;
  limits.choosing_room = [&on, act = std::move(act)] {
    if (testclient::RawConnection* c = on.exchange(nullptr)) act(*c);
  };
  return limits;
}

// A body that has not shown the token gives its budget to any request that needs it,
// whatever it does: while it is handled, and while it is still arriving, even when it reads
// a byte more while room is made. Its bytes come back at once, and its handler is stopped.
// A body that has shown the token keeps its bytes.
TEST(HttpServerRoom, BodiesBeforeTheTokenGiveTheirBudgetToAnyRequest) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  std::atomic<testclient::RawConnection*> moving{nullptr};
  Served served(handler, BudgetActingWhileRoomIsChosen(moving, [](testclient::RawConnection& c) {
                  SendAndWaitUntilRead(c, " ");
                }));
  testclient::HttpClient client(served.Port());
  const testclient::Headers json = {{"Content-Type", "application/json"}};

  // Handled, holding 600 bytes.
  testclient::RawConnection handled(served.Port());
  ASSERT_TRUE(handled.Send(Post("/hold", 600) + std::string(600, ' ')));
  handler.hold_started_.Wait();
  EXPECT_EQ(client.Send("POST", "/quick", std::string(700, ' '), json).body, "quick");
  EXPECT_TRUE(quor::testing::Eventually([&] { return handled.ClosedWithin(100); }));
  EXPECT_TRUE(quor::testing::Eventually([&] { return handler.hold_stopped_.load(); }));

  // Arriving, holding 900 bytes, and moving on while room is made.
  testclient::RawConnection arriving(served.Port());
  ASSERT_TRUE(arriving.Send(Post("/quick", 2000) + std::string(900, ' ')));
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().HeldBodyBytes() >= 900; }));
  moving = &arriving;
  EXPECT_EQ(client.Send("POST", "/quick", std::string(700, ' '), json).body, "quick");
  EXPECT_EQ(moving.load(), nullptr) << "room was made without the body moving";
  EXPECT_TRUE(arriving.ClosedWithin(5000));

  // Shown: its 900 bytes stay, and the next body is refused. Nothing else holds any bytes
  // when it sends them, so that the 900 waited for are its own.
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().HeldBodyBytes() == 0; }));
  testclient::RawConnection shown(served.Port());
  ASSERT_TRUE(shown.Send(Post("/quick", 2000) + std::string(SlowHandler::kToken) +
                         std::string(895, ' ')));
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().HeldBodyBytes() >= 900; }));
  EXPECT_EQ(client.Send("POST", "/quick", std::string(700, ' '), json).status, 503);
  EXPECT_FALSE(shown.ClosedWithin(0));
  EXPECT_EQ(log.sink().Count("bytes of the body budget and had made no progress for"), 2);
}

// A body that moves on between the look at its stage and the swap that holds it for the
// choice is looked at again as it is then: one whose last byte has come and whose handling
// has begun is closed all the same; one whose reply has gone holds no more of the budget
// and stays. Either way the body with the token that needs the bytes has them, rather
// than a 503 because the one body that could make room moved at that moment.
TEST(HttpServerRoom, ABodyThatMovesOnAsItIsHeldForRoomIsLookedAtAgain) {
  const struct {
    const char* name;
    const char* path;  // of the body that moves on
    bool closed;
  } cases[] = {{"its handling begins", "/hold", true}, {"its reply goes", "/quick", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    quor::testing::LogCapture log;
    SlowHandler handler;
    std::atomic<testclient::RawConnection*> moving{nullptr};
    std::string moved_reply;
    ServerLimits limits;
    limits.body_budget = 1000;
    limits.holding_for_room = [&] {
      testclient::RawConnection* c = moving.exchange(nullptr);
      if (c == nullptr) return;
      EXPECT_TRUE(c->Send(" "));
      EXPECT_TRUE(quor::testing::Eventually([&] {
        bool closed = false;
        moved_reply += c->ReadAvailable(closed);
        return tc.closed ? handler.hold_started_.Closed() : moved_reply.ends_with("quick");
      }));
    };
    Served served(handler, limits);
    testclient::RawConnection holder(served.Port());
    ASSERT_TRUE(holder.Send(Post(tc.path, 600) + std::string(599, ' ')));
    ASSERT_TRUE(
        quor::testing::Eventually([&] { return served.server().HeldBodyBytes() >= 599; }));
    moving = &holder;
    testclient::HttpClient client(served.Port());
    const testclient::Headers json = {{"Content-Type", "application/json"}};
    const testclient::HttpReply reply = client.Send(
        "POST", "/quick", std::string(SlowHandler::kToken) + std::string(695, ' '), json);
    EXPECT_EQ(moving.load(), nullptr) << "room was made without the body moving";
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "quick");
    EXPECT_FALSE(log.sink().Contains("refused a request body"));
    EXPECT_EQ(log.sink().Count("bytes of the body budget and had made no progress for"),
              tc.closed ? 1 : 0);
    if (tc.closed) {
      EXPECT_TRUE(quor::testing::Eventually([&] { return handler.hold_stopped_.load(); }));
    } else {
      ExpectQuickLastCall(holder, "the connection that moved on");
    }
  }
}

// Sends on `c` until the server's window is shut: what was sent waits on both ends, and
// the peer can send no more until the server reads.
void SendUntilTheWindowIsShut(testclient::RawConnection& c) {
  const std::string part(64 * 1024, ' ');
  for (;;) {
    while (::send(c.fd(), part.data(), part.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    pollfd p{c.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) return;  // not writable: the server reads none of it
    if ((p.revents & POLLOUT) == 0) return;
  }
}

// True once the connection of `fd` has been reset (not only ended by its peer).
bool WasReset(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// True while the task of a connection waits for a lock of the server: its thread (named
// "http-conn") sleeps in a futex call, where its waits for its peer are ppoll calls.
bool AConnectionTaskWaitsForALock() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "http-conn") continue;
    std::ifstream call(entry.path() / "syscall");
    long number = -1;
    if (call >> number && number == SYS_futex) return true;
  }
  return false;
}

// Bodies whose parts found the budget taken at once close one body for them all when the
// first closing has made room enough: the next waits for the server while room is made
// for the first, and finds the room made rather than closing another body for it.
TEST(HttpServerRoom, RoomMadeForOneBodyServesTheBodiesThatWaitedMeanwhile) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  std::atomic<testclient::RawConnection*> next{nullptr};
  // While room is chosen for the first call, the second sends its body, which finds the
  // budget taken, and waits for the server.
  Served served(handler, BudgetActingWhileRoomIsChosen(next, [](testclient::RawConnection& c) {
                  ASSERT_TRUE(c.Send(Post("/quick", 250) + std::string(250, ' ')));
                  EXPECT_TRUE(quor::testing::Eventually(AConnectionTaskWaitsForALock));
                }));

  // Two bodies hold 400 to 600 bytes each: the budget has no room for 250 more.
  std::vector<testclient::RawConnection> holders;
  for (uint64_t held : {400, 800}) {
    ASSERT_TRUE(holders.emplace_back(served.Port()).Send(Post("/quick", 10000) +
                                                         std::string(400, ' ')));
    ASSERT_TRUE(
        quor::testing::Eventually([&] { return served.server().HeldBodyBytes() >= held; }));
  }
  // The reply to a call on `c`.
  auto answered = [](testclient::RawConnection& c) {
    std::string reply;
    bool closed = false;
    EXPECT_TRUE(quor::testing::Eventually([&] {
      reply += c.ReadAvailable(closed);
      return reply.ends_with("quick") || closed;
    }));
    EXPECT_TRUE(reply.ends_with("quick")) << reply;
  };
  testclient::RawConnection first(served.Port()), second(served.Port());
  // The second connection is served before room is made (its acceptance would wait for
  // the lock too).
  ASSERT_TRUE(second.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  answered(second);
  next = &second;
  ASSERT_TRUE(first.Send(Post("/quick", 250) + std::string(250, ' ')));
  answered(first);
  answered(second);
  EXPECT_EQ(next.load(), nullptr) << "room was made without the second call waiting";
  EXPECT_EQ(log.sink().Count("bytes of the body budget and had made no progress for"), 1);
  EXPECT_EQ(holders[0].ClosedWithin(0) + holders[1].ClosedWithin(0), 1);
}

// A body closed for room is reset, whatever its peer has sent: its client knows at once
// that its request was not taken. A peer that still sends would otherwise wait on a shut
// window (a minute or more, until the system gives the connection up), and one that had
// sent all it had would see its connection merely end. Nor is it named a refusal: it was
// closed, and gets no reply.
TEST(HttpServerRoom, ABodyClosedForRoomIsReset) {
  const struct {
    const char* name;
    bool sending;  // its peer sends while room is made, until the server's window is shut
  } cases[] = {{"its peer waits", false}, {"its peer fills the window", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    quor::testing::LogCapture log;
    SlowHandler handler;
    std::atomic<testclient::RawConnection*> sending{nullptr};
    // While room is chosen for the call below, the body's next part, which does not fit,
    // waits for the server: its task reads no more, and its peer fills the window.
    Served served(handler, BudgetActingWhileRoomIsChosen(sending, SendUntilTheWindowIsShut));

    testclient::RawConnection body(served.Port());
    ASSERT_TRUE(body.Send(Post("/quick", 64 * 1024 * 1024) + std::string(900, ' ')));
    ASSERT_TRUE(
        quor::testing::Eventually([&] { return served.server().HeldBodyBytes() >= 900; }));
    if (tc.sending) sending = &body;
    testclient::HttpClient client(served.Port());
    const testclient::Headers json = {{"Content-Type", "application/json"}};
    EXPECT_EQ(client.Send("POST", "/quick", std::string(700, ' '), json).body, "quick");
    EXPECT_EQ(sending.load(), nullptr) << "room was made without the body";
    EXPECT_TRUE(quor::testing::Eventually([&] { return WasReset(body.fd()); }))
        << "the body's connection was not reset";
    EXPECT_EQ(log.sink().Count("bytes of the body budget and had made no progress for"), 1);
    EXPECT_FALSE(log.sink().Contains("refused a request body"));
  }
}

// A body that has shown the token takes the budget from any body that has not, whatever
// either holds, the one that holds most first: here from bodies that each hold less than
// it does by then. A body without the token closes only bodies that hold more than it.
TEST(HttpServerRoom, ABodyWithTheTokenTakesTheBudgetFromAnyBodyWithout) {
  const struct {
    const char* name;
    bool token;
  } cases[] = {{"without the token", false}, {"with the token", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    quor::testing::LogCapture log;
    SlowHandler handler;
    ServerLimits limits;
    limits.body_budget = 1000;
    Served served(handler, limits);

    // Three bodies without the token, each holding 333 bytes and waiting for its last byte.
    std::vector<testclient::RawConnection> holders;
    for (int i = 0; i < 3; ++i) {
      holders.emplace_back(served.Port());
      ASSERT_TRUE(holders.back().Send(Post("/quick", 334) + std::string(333, ' ')));
      ASSERT_TRUE(quor::testing::Eventually(
          [&] { return served.server().HeldBodyBytes() == 333u * (i + 1); }));
    }
    // A body of 800 bytes in two parts: the first makes room by closing two holders; the
    // second finds only a holder of less than the 400 it holds itself.
    testclient::RawConnection caller(served.Port());
    const std::string body =
        (tc.token ? std::string(SlowHandler::kToken) : std::string()) + std::string(800, ' ');
    ASSERT_TRUE(caller.Send(Post("/quick", 800, "Connection: close\r\n") + body.substr(0, 400)));
    ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().HeldBodyBytes() == 733u; }));
    ASSERT_TRUE(caller.Send(body.substr(400, 400)));
    const std::string reply = caller.ReadUntilClosed().value_or("(no reply)");
    const int expected = tc.token ? 3 : 2;
    std::vector<bool> closed(holders.size(), false);
    auto count = [&] {
      for (size_t i = 0; i < holders.size(); ++i) {
        closed[i] = closed[i] || holders[i].ClosedWithin(0);
      }
      return static_cast<int>(std::count(closed.begin(), closed.end(), true));
    };
    EXPECT_TRUE(quor::testing::Eventually([&] { return count() >= expected; }));
    EXPECT_EQ(count(), expected);
    if (tc.token) {
      EXPECT_TRUE(reply.ends_with("quick")) << "the body with the token was refused: " << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    }
  }
}

// After a call that has shown the token, its connection is kept: while it waits for its
// next request, and while that request has not told whether it shows the token. Room is
// then made by another connection, though the kept one has gone longer without progress.
// Once its next request turns out not to show the token, it may be closed again.
TEST(HttpServerRoom, AConnectionIsKeptAfterACallThatShowedTheToken) {
  const std::string call = std::string(SlowHandler::kToken) + " call";
  const struct {
    const char* name;
    std::string next;  // what the kept connection sends of its next request, then holds
    bool kept;
  } cases[] = {
      {"waiting", "", true},
      {"half a head", "POST /call HTTP/1.1\r\nHost: x\r\n", true},
      {"a head and a body's first bytes before the token has come",
       Post("/call", call.size()) + std::string(SlowHandler::kToken).substr(0, 2), true},
      {"a body's first bytes without the token", Post("/call", kPeekBytes + 10) +
                                                    std::string(kPeekBytes, ' '),
       false},
      {"a request without the token, answered", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    quor::testing::LogCapture log;
    SlowHandler handler;
    Served served(handler, RoomLimits(2));

    testclient::RawConnection front(served.Port());
    ASSERT_TRUE(front.Send(Post("/call", call.size()) + call));
    std::string got;
    bool closed = false;
    ASSERT_TRUE(quor::testing::Eventually([&] {
      got += front.ReadAvailable(closed);
      return closed || got.ends_with("called");
    }));
    ASSERT_FALSE(closed);
    got.clear();
    // Kept once its reply has gone.
    ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().KeptConnections() == 1; }));
    if (!tc.next.empty()) SendAndWaitUntilRead(front, tc.next);
    if (!tc.kept) {
      ASSERT_TRUE(
          quor::testing::Eventually([&] { return served.server().KeptConnections() == 0; }));
    }
    if (tc.next.ends_with("\r\n\r\n")) {  // answered
      ASSERT_TRUE(quor::testing::Eventually([&] {
        got += front.ReadAvailable(closed);
        return closed || got.ends_with("quick");
      }));
    }
    // The kept connection is the one longest without progress: its task has taken what
    // came (a request that has come keeps a waiting connection) and waits for more, or
    // waits for its next request after its reply.
    const size_t waiting = tc.next.ends_with("\r\n\r\n") || tc.next.empty() ? 1 : 0;
    ASSERT_TRUE(quor::testing::Eventually(
        [&] { return served.server().WaitingConnections() == waiting; }));
    testclient::RawConnection other(served.Port());
    ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().OpenConnections() == 2; }));
    testclient::RawConnection newer(served.Port());
    ExpectQuickLastCall(newer, "refused");
    if (tc.kept) {
      EXPECT_TRUE(other.ClosedWithin(5000));
      // Its call goes on over the same connection.
      std::string rest = call;
      if (tc.next.empty()) {
        rest = Post("/call", call.size()) + call;
      } else if (tc.next.starts_with("POST /call HTTP/1.1\r\nHost: x\r\n") &&
                 !tc.next.ends_with("\r\n\r\n") && tc.next.find("\r\n\r\n") == std::string::npos) {
        rest = "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
      } else {
        rest = call.substr(2);
      }
      ASSERT_TRUE(front.Send(rest));
      ASSERT_TRUE(quor::testing::Eventually([&] {
        got += front.ReadAvailable(closed);
        return closed || got.ends_with("called");
      }));
      EXPECT_FALSE(closed) << "the kept connection was closed";
    } else {
      EXPECT_TRUE(front.ClosedWithin(5000));
      EXPECT_FALSE(other.ClosedWithin(0));
    }
  }
}

// The upgrade to a websocket gives the request's body bytes back: a websocket that carried a
// body holds none of the budget while it is served.
TEST(HttpServerRoom, AnUpgradeGivesItsBodyBytesBack) {
  SlowHandler handler;
  ServerLimits limits;
  limits.body_budget = 1000;
  Served served(handler, limits);

  testclient::RawConnection ws(served.Port());
  ASSERT_TRUE(ws.Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Content-Length: 900\r\n\r\n" +
      std::string(900, ' ')));
  std::string opened;
  bool closed = false;
  ASSERT_TRUE(quor::testing::Eventually([&] {
    opened += ws.ReadAvailable(closed);
    return closed || opened.find("\r\n\r\n") != std::string::npos;
  }));
  ASSERT_TRUE(opened.starts_with("HTTP/1.1 101 ")) << opened;

  testclient::HttpClient client(served.Port());
  const testclient::Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(client.Send("POST", "/quick", std::string(900, ' '), json).body, "quick");
  EXPECT_FALSE(ws.ClosedWithin(0));
}

// A body's room serves the next body once its call is done, and goes back to the system
// when a body without the token takes the half of the budget it stood in, or when it has
// gone unused for the idle time.
TEST(HttpServerRoom, ABodysRoomServesTheNextBodyUntilTheBudgetOrIdlenessTakesIt) {
  SlowHandler handler;
  ServerLimits limits;
  limits.body_budget = 4 << 20;
  auto clock = std::make_shared<ManualClock>();
  limits.clock = clock;
  Served served(handler, limits);
  const BodyRooms& rooms = served.server().Rooms();

  testclient::HttpClient client(served.Port());
  const testclient::Headers json = {{"Content-Type", "application/json"}};
  const std::string call = std::string(SlowHandler::kToken) + std::string(1 << 20, ' ');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.Send("POST", "/call", call, json).body, "called");
    // Given back before the reply is sent.
    EXPECT_EQ(rooms.KeptRooms(), 1u);
    EXPECT_EQ(rooms.Mapped(), 1u);
  }

  // A body without the token takes most of the budget: the kept room goes.
  auto held = std::make_unique<testclient::RawConnection>(served.Port());
  ASSERT_TRUE(held->Send(Post("/quick", (4 << 20) - 1000) + std::string(3 << 20, ' ')));
  EXPECT_TRUE(quor::testing::Eventually([&] { return rooms.KeptRooms() == 0; }));
  EXPECT_LE(rooms.KeptBytes() + served.server().BodyBytes(), limits.body_budget);

  // Once it has gone, its own room is too large for what half the budget holds; the call's
  // room is kept again, until it has gone unused for the idle time.
  held.reset();
  EXPECT_TRUE(quor::testing::Eventually([&] { return served.server().BodyBytes() == 0; }));
  EXPECT_EQ(client.Send("POST", "/call", call, json).body, "called");
  EXPECT_EQ(rooms.KeptRooms(), 1u);
  EXPECT_LE(rooms.KeptBytes(), limits.body_budget / kKeptRoomShare);
  clock->Advance(kBodyRoomIdle);
  EXPECT_TRUE(quor::testing::Eventually([&] { return rooms.KeptRooms() == 0; }));
}

// A body that arrives slower than the minimum rate is cut once its time is up; one that
// arrives faster is read whole however long it takes. A reply that the client does not read
// is cut once its time is up.
TEST(HttpServerTimes, SlowBodiesAndUnreadRepliesAreCut) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.body_timeout = 300ms;
  limits.body_min_rate = 1000;
  limits.reply_timeout = 300ms;
  limits.reply_min_rate = 64 << 20;
  Served served(handler, limits);
  using Clock = std::chrono::steady_clock;

  // 10 bytes every 100 ms: 100 bytes a second.
  std::thread slow([&] {
    testclient::RawConnection c(served.Port());
    const Clock::time_point start = Clock::now();
    bool sent = c.Send(Post("/quick", 10'000));
    for (int i = 0; sent && i < 100 && !c.ClosedWithin(100); ++i) sent = c.Send(std::string(10, ' '));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GE(took.count(), 300);
    EXPECT_LT(took.count(), 5000) << "a body at 100 bytes a second was not cut";
  });
  // 2,000 bytes every 100 ms, twenty times the minimum, for a second.
  std::thread fast([&] {
    testclient::RawConnection c(served.Port());
    bool sent = c.Send(Post("/quick", 20'000, "Connection: close\r\n"));
    for (int i = 0; sent && i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      sent = c.Send(std::string(2000, ' '));
    }
    EXPECT_TRUE(sent);
    std::optional<std::string> reply = c.ReadUntilClosed();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("quick")) << *reply;
  });
  // 8 MiB asked for and not read, over a small receive buffer, until the server has given
  // up on it: then read, it ends short.
  std::thread unread([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(served.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    EXPECT_TRUE(quor::testing::Eventually(
        [&] { return log.sink().Contains("whose reply was not read within 300 ms"); }))
        << "an unread reply was not cut";
    size_t got = 0;
    char buf[64 * 1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
    EXPECT_LT(got, SlowHandler::kBigReply);
    ::close(fd);
  });
  slow.join();
  fast.join();
  unread.join();
  EXPECT_TRUE(log.sink().Contains("whose request body did not arrive within 300 ms and 1000 bytes"));
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
}

// Calls sent one after the other whose replies are never read, over a small receive
// buffer: the system holds only a few of their replies for the peer, then the reply's
// write waits, and the reply limit cuts the connection. (Left to itself the system would
// take megabytes of replies, and the calls would be answered on and on.)
TEST(HttpServerTimes, PipelinedCallsWhoseRepliesAreNeverReadAreCut) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.reply_timeout = 300ms;
  Served served(handler, limits);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(served.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // 5,000 calls: a quarter of a megabyte of replies.
  std::string calls;
  for (int i = 0; i < 5000; ++i) calls += "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread sender([&] {
    // Ends when all is sent or the server has cut the connection.
    for (size_t sent = 0; sent < calls.size();) {
      ssize_t n = ::send(fd, calls.data() + sent, calls.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  EXPECT_TRUE(quor::testing::Eventually([&] {
    return log.sink().Contains("whose reply was not read within 300 ms");
  })) << "replies never read were written on and on";
  pollfd p{fd, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the connection was not cut";
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
}

// Refusals sent before their request was read whole, one connection for each kind: each
// connection then reads and drops what its peer still sends, into a buffer of its own. Each
// peer sends on before it reads its refusal (which still comes whole), and again once every
// peer has read its refusal to the end (the server has shut its side: all the connections
// linger at the same time), so that ThreadSanitizer sees the reads of each lingering task.
TEST(HttpServerTimes, RefusedConnectionsLingerEachOnItsOwn) {
  SlowHandler handler;
  ServerLimits limits;
  limits.body_budget = 1000;
  Served served(handler, limits);
  const struct {
    const char* name;
    std::string request;  // what comes before the bytes sent on
    int status;
  } cases[] = {
      {"a head over the head limit",
       "GET /quick HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(70'000, 'p'), 431},
      {"a body declared over the body limit", Post("/quick", kMaxRequestBodyBytes + 1), 413},
      {"a body the budget has no room for", Post("/quick", 5000) + std::string(2000, ' '), 503},
      {"a malformed head", "GET /quick HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"a malformed chunk",
       "POST /quick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a coding other than chunked",
       "POST /quick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
  };
  const std::string more(64 * 1024, 'm');
  std::barrier all_refused(static_cast<std::ptrdiff_t>(std::size(cases)));
  std::vector<std::thread> peers;
  for (const auto& c : cases) {
    peers.emplace_back([&] {
      testclient::RawConnection conn(served.Port());
      EXPECT_TRUE(conn.Send(c.request + more)) << c.name;
      const std::string reply = conn.ReadUntilClosed().value_or("(still open)");
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
          << c.name << ": " << reply.substr(0, 100);
      all_refused.arrive_and_wait();
      (void)conn.Send(more);  // a connection that gave up lingering (after seconds) is reset
      ::shutdown(conn.fd(), SHUT_WR);
    });
  }
  for (std::thread& t : peers) t.join();
}

// Callers on kept-alive connections that wait between calls, while new connections keep
// making room: the connection a caller sends on may be closed before the server has taken
// a byte of its call (it is reset, and calls again), but a call the server has taken is
// answered, unless the log names its connection closed in the middle of a request.
TEST(HttpServerRoom, ACallThatHasArrivedIsNeverTakenAndLeftUnanswered) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  constexpr int kCallers = 4;
  ServerLimits limits;
  limits.max_connections = kCallers;
  Served served(handler, limits);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + 3s;

  // Whether the log names the connection from `port` closed for room in a request.
  auto closed_in_a_request = [&log](int port) {
    const std::string victim = "closed the connection from 127.0.0.1:" + std::to_string(port) + ",";
    const std::vector<std::string> lines = log.sink().Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(victim) != std::string::npos && l.find(", in a request)") != std::string::npos;
    });
  };
  std::mutex mu;
  std::vector<int> taken_unanswered;  // guarded by mu
  std::atomic<int> answered{0}, reset{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      auto socket = std::make_unique<CallerSocket>(served.Port());
      while (Clock::now() < until) {
        switch (socket->Call("GET /call HTTP/1.1\r\nHost: x\r\n\r\n", "called",
                             closed_in_a_request)) {
          case CallerSocket::Outcome::kAnswered:
            ++answered;
            // The connection waits for the next call a moment, now and then.
            if (random() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            continue;
          case CallerSocket::Outcome::kReset:
            ++reset;
            break;
          case CallerSocket::Outcome::kEndedWithoutReset: {
            std::lock_guard lock(mu);
            taken_unanswered.push_back(socket->port());
            break;
          }
        }
        socket = std::make_unique<CallerSocket>(served.Port());
      }
    });
  }
  // New connections, closed at once: every one makes room among the callers' (or the last
  // one's, when its task has not yet seen it end).
  std::thread flood([&] {
    for (int i = 0; i < 3000 && Clock::now() < until; ++i) {
      testclient::RawConnection open(served.Port());
      std::this_thread::sleep_for(200us);
    }
  });
  for (std::thread& t : callers) t.join();
  flood.join();

  for (int port : taken_unanswered) {
    EXPECT_TRUE(closed_in_a_request(port))
        << "the call on port " << port << " was taken and left unanswered";
  }
  std::printf("%d calls answered, %d connections reset before their call was taken, %zu calls "
              "taken and unanswered\n",
              answered.load(), reset.load(), taken_unanswered.size());
  EXPECT_GT(answered.load(), 0);
}

// A chunked POST to "/quick".
const std::string kChunkedQuick =
    "POST /quick HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";

// `n` fields "a:b".
std::string Fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "a:b\r\n";
  return out;
}

// The lines of chunked framing are bounded as the lines of a head are: a chunk line, its
// extensions included, and the trailer fields count with the head towards the head's
// limit, in bytes and in fields; past it, the request is refused with 431 and its
// connection closed. Framing within the limits is read as before.
TEST(HttpServerFraming, ChunkedFramingIsBoundedAsAHeadIs) {
  SlowHandler handler;
  ServerLimits limits;
  limits.body_timeout = 5s;  // a request left waiting ends without a reply
  Served served(handler, limits);
  const std::string pad(40'000, 'p');
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"a chunk line that never ends", kChunkedQuick + "\r\n1;" + std::string(100'000, 'e'), 431},
      {"a chunk line of extensions longer than a head may be",
       kChunkedQuick + "\r\n1;e=" + std::string(70'000, 'e') + "\r\nx\r\n0\r\n\r\n", 431},
      {"a trailer line that never ends",
       kChunkedQuick + "\r\n1\r\nx\r\n0\r\nX-T: " + std::string(100'000, 't'), 431},
      {"trailers that pass the head's limit with the head",
       kChunkedQuick + "X-Pad: " + pad + "\r\n\r\n1\r\nx\r\n0\r\nX-T: " + std::string(30'000, 't') +
           "\r\n\r\n",
       431},
      {"more trailer fields than a head may have",
       kChunkedQuick + "\r\n1\r\nx\r\n0\r\n" + Fields(kMaxRequestHeaderFields) + "\r\n", 431},
      // Refused as soon as they pass, without waiting for the trailer's end.
      {"more trailer fields than a head may have, the trailer never ending",
       kChunkedQuick + "\r\n1\r\nx\r\n0\r\n" + Fields(kMaxRequestHeaderFields + 1), 431},
      {"head and trailer fields that pass the limit together, the trailer never ending",
       kChunkedQuick + Fields(60) + "\r\n1\r\nx\r\n0\r\n" + Fields(39), 431},
      {"a trailer holding a NUL", kChunkedQuick + "\r\n1\r\nx\r\n0\r\nA: " + std::string(1, '\0'),
       400},
      {"as many head and trailer fields as a head may have",
       kChunkedQuick + "\r\n1\r\nx\r\n0\r\n" + Fields(kMaxRequestHeaderFields - 2) + "\r\n",
       200},
      {"more head fields than a head may have",
       "GET /quick HTTP/1.1\r\nHost: x\r\n" + Fields(kMaxRequestHeaderFields) + "\r\n", 431},
      {"extensions and trailers within the limits",
       kChunkedQuick + "X-Pad: " + pad + "\r\n\r\n5;name=\"v a l\";e=" + std::string(10'000, 'e') +
           "\r\nhello\r\n0;last\r\nX-T: " + std::string(10'000, 't') + "\r\n" +
           Fields(kMaxRequestHeaderFields - 10) + "\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testclient::RawConnection conn(served.Port());
    ASSERT_TRUE(conn.Send(c.request));
    ::shutdown(conn.fd(), SHUT_WR);
    const std::string reply = conn.ReadUntilClosed(10s).value_or("(still open)");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << reply.substr(0, 100);
    if (c.status == 200) EXPECT_TRUE(reply.ends_with("quick")) << reply;
  }
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
}

// A request head is bounded by its bytes and its fields over everything that has come of
// it, however the peer cuts it into sends: each send below is read by the server before the
// next goes, and most end a byte into a field, where the parser takes every whole field
// before it. A head past either bound is refused with 431 as soon as it passes, without
// waiting for its end; heads within the bounds are answered, however they are cut.
TEST(HttpServerFraming, AHeadIsBoundedHoweverItIsCut) {
  SlowHandler handler;
  Served served(handler, ServerLimits{});
  // `n` fields of `size` bytes each ("x-NNNNN: vvv\r\n").
  auto fields = [](int n, size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const std::string name = "x-" + std::to_string(10000 + i) + ": ";
      out += name + std::string(size - name.size() - 2, 'v') + "\r\n";
    }
    return out;
  };
  const std::string get = "GET /quick HTTP/1.1\r\nHost: x\r\n";
  const std::string last = "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string folded = [] {
    std::string out = "X-Folded: a\r\n";
    while (out.size() < 70'000) out += " folded\r\n";
    return out;
  }();
  const std::string most_bytes = [&] {
    std::string head = last + fields(90, 700) + "X-Pad: ";
    return head + std::string(kMaxRequestHeaderBytes - head.size() - 4, 'p') + "\r\n\r\n";
  }();
  const struct {
    const char* name;
    std::string start;  // the request line and the first fields, sent first
    std::string rest;   // sent `cut` bytes at a time, the first send `into` bytes more
    size_t cut;
    size_t into;
    int status;
  } cases[] = {
      {"fields of 43 bytes in batches of 30, a byte into the next", get, fields(400, 43), 43 * 30,
       1, 431},
      {"fields of 720 bytes, a byte into the next", get, fields(100, 720), 720, 1, 431},
      {"fields of 720 bytes, two bytes into the next", get, fields(100, 720), 720, 2, 431},
      {"fields of 5 bytes, a byte into the next", get, Fields(200), 5, 1, 431},
      {"one field that never ends, in sends of 1000", get, "X-Long: " + std::string(70'000, 'l'),
       1000, 0, 431},
      {"tiny fields in one send", get, Fields(kMaxRequestHeaderFields + 1), 1 << 20, 0, 431},
      {"folded lines, a byte into the next", get, folded, 9 * 100, 1, 431},
      {"a trailer of 5-byte fields, a byte into the next", kChunkedQuick + "\r\n1\r\nx\r\n0\r\n",
       Fields(200), 5 * 20, 1, 431},
      {"a websocket opening of many fields, a byte into the next",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n",
       fields(200, 43), 43 * 7, 1, 431},
      {"the most fields, a byte into the next, then the end", last,
       fields(static_cast<int>(kMaxRequestHeaderFields) - 2, 43) + "\r\n", 43, 1, 200},
      {"the most bytes, in sends of 1000, then the end", "", most_bytes, 1000, 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testclient::RawConnection conn(served.Port());
    ASSERT_TRUE(conn.Send(c.start.substr(0, 1)));
    // The server's end of the connection: each send waits until it has read the one before.
    int server_end = -1;
    ASSERT_TRUE(quor::testing::Eventually([&] { return (server_end = ServerEndOf(conn)) >= 0; }));
    const std::string head = c.start + c.rest;
    std::string reply;
    bool closed = false;
    for (size_t at = 1; at < head.size() && reply.empty() && !closed;) {
      const size_t n = at == 1 ? c.start.size() - 1 + c.into : c.cut;
      if (!conn.Send(std::string_view(head).substr(at, n))) break;
      at += n;
      EXPECT_TRUE(quor::testing::Eventually([&] {
        int unread = -1;
        return ::ioctl(server_end, FIONREAD, &unread) != 0 || unread == 0;
      }));
      reply = conn.ReadAvailable(closed);
    }
    // Refused while the connection waits for more (the head never ends), or answered, and
    // the connection closed either way.
    reply += conn.ReadUntilClosed(10s).value_or("(still open)");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << reply.substr(0, 100);
  }
}

// A head that cannot be one is refused with 400 as soon as the bytes that show it have come,
// whether they come in one send or a byte a send (each read by the server before the next
// goes), without waiting for an end it may never send or for the head's time limit; the
// log names what was wrong. None of these heads has an end the server could wait for. So
// is a chunked body's line (a chunk's size and extensions, a last chunk's line, the CRLF
// after a chunk's data) that no byte after it could make one: with a size past what the
// body may hold, with 413, at the digit that passes it, whether or not more follow (the
// server's body limit here is longer than the wait for each reply, so that a refusal that
// waited for the digits' end, which never comes, would not be seen).
TEST(HttpServerFraming, AMalformedHeadIsRefusedAsSoonAsItShows) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  // Longer than the guard of each read below (30 s, for a loaded machine).
  limits.head_timeout = 60s;
  limits.body_timeout = 60s;
  Served served(handler, limits);
  const std::string chunked = kChunkedQuick + "\r\n1\r\nx\r\n";  // a valid chunk first
  constexpr const char* kChunkLine = "refused a chunked request with a malformed chunk line";
  const struct {
    const char* name;
    std::string bytes;
    const char* logged;  // what the log names
    const char* refusal = "refused a malformed request head";  // logged at the refusal
    int status = 400;
  } cases[] = {
      {"a whole request with bare LF line ends", "GET /quick HTTP/1.1\nHost: x\n\n", "bare LF"},
      {"a bare LF after a field", "GET /quick HTTP/1.1\r\nHost: x\n", "bare LF"},
      {"a request line of one word", "GARBAGE\r\n", "method"},
      {"the first bytes of a TLS ClientHello",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(32, '\x5a'),
       "method"},
      {"a NUL in a field's value", std::string("GET /quick HTTP/1.1\r\nX-A: a\0b\r\n", 31),
       "value"},
      {"a NUL in the target", std::string("GET /qu\0ick HTTP/1.1\r\n", 22), "target"},
      {"a control byte in a field's name", "GET /quick HTTP/1.1\r\nX\x01A: b\r\n", "name"},
      {"a version other than HTTP/1.0 or 1.1", "GET /quick HTTP/2.0\r\n", "version"},
      {"a CR not followed by LF", "GET /quick HTTP/1.1\r\nA: b\rc", "CR"},
      {"a folded line before any field", "GET /quick HTTP/1.1\r\n folded\r\n", "folded"},
      {"a last chunk with a NUL in its extension", chunked + std::string("0;a\0b\r\n", 7),
       "extension", kChunkLine},
      {"a last chunk's zero followed by an x", chunked + "0x1\r\n", "after a chunk's size",
       kChunkLine},
      {"a chunk size of no hex digit", chunked + "zz", "hex digit", kChunkLine},
      {"a chunk extension with a NUL, its line not ended", chunked + std::string("1;a\0b", 5),
       "extension", kChunkLine},
      {"a first chunk extension with a NUL", kChunkedQuick + std::string("\r\n1;a\0", 6),
       "extension", kChunkLine},
      {"seventeen hex digits of a size", chunked + std::string(17, 'F'), "of more than",
       "refused a request body of more than", 413},
      {"a chunk size past the body's limit", chunked + "8000001\r\n", "of more than",
       "refused a request body of more than", 413},
      {"a chunk size of nine digits past the body's limit, then silence", chunked + "100000000",
       "of more than", "refused a request body of more than", 413},
      {"a chunk line ended by a bare LF", chunked + "1\n", "bare LF", kChunkLine},
      {"a chunk's data not followed by CRLF", chunked + "1\r\nxy", "after a chunk's data",
       kChunkLine},
      {"a CR in a quoted extension", chunked + "1;a=\"b\r\n", "quoted", kChunkLine},
      {"a blank after an extension's name, then no equals sign", chunked + "1;a b",
       "extension", kChunkLine},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte a send" : ", in one send"));
      const int before = log.sink().Count(c.refusal);
      testclient::RawConnection conn(served.Port());
      std::string reply;
      bool closed = false;
      if (!bytewise) {
        ASSERT_TRUE(conn.Send(c.bytes));
      } else {
        ASSERT_TRUE(conn.Send(c.bytes.substr(0, 1)));
        int server_end = -1;
        ASSERT_TRUE(
            quor::testing::Eventually([&] { return (server_end = ServerEndOf(conn)) >= 0; }));
        for (size_t at = 1; at < c.bytes.size() && reply.empty() && !closed; ++at) {
          EXPECT_TRUE(quor::testing::Eventually([&] {
            int unread = -1;
            return ::ioctl(server_end, FIONREAD, &unread) != 0 || unread == 0;
          }));
          reply = conn.ReadAvailable(closed);
          if (!reply.empty() || closed || !conn.Send(c.bytes.substr(at, 1))) break;
        }
      }
      reply += conn.ReadUntilClosed(30s).value_or("(still open)");
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
          << reply.substr(0, 100);
      EXPECT_TRUE(
          quor::testing::Eventually([&] { return log.sink().Count(c.refusal) > before; }));
      EXPECT_GT(log.sink().Count(c.logged), 0) << c.logged;
    }
  }
  EXPECT_EQ(log.sink().Count("did not arrive within"), 0);
}

// Sends `request` on `c`, a call of "/quick" that keeps the connection, and expects its reply.
void ExpectQuickReply(testclient::RawConnection& c, std::string_view request) {
  ASSERT_TRUE(c.Send(request));
  std::string reply;
  bool closed = false;
  while (!reply.ends_with("quick") && !closed) {
    pollfd readable{c.fd(), POLLIN, 0};  // the reply, or the end
    if (::poll(&readable, 1, 10'000) != 1) break;
    reply += c.ReadAvailable(closed);
  }
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("quick")) << reply;
}

// Empty lines before a request line are passed over, as a client that sends a CRLF after a
// body would have it: the next request on its kept-alive connection is answered.
TEST(HttpServerFraming, EmptyLinesBeforeARequestArePassedOver) {
  SlowHandler handler;
  Served served(handler, ServerLimits{});
  const std::string last = "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string first;  // a request answered on its own, or nothing
    std::string then;   // sent after its reply
  } cases[] = {
      {"one after the reply", "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n" + last},
      {"one after a body, in the body's send", Post("/quick", 2) + "{}\r\n", last},
      {"two before the first request", "", "\r\n\r\n" + last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testclient::RawConnection conn(served.Port());
    if (!c.first.empty()) ASSERT_NO_FATAL_FAILURE(ExpectQuickReply(conn, c.first));
    ASSERT_TRUE(conn.Send(c.then));
    const std::string reply = conn.ReadUntilClosed(10s).value_or("(still open)");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("quick")) << reply;
  }
}

// Empty lines between requests leave a kept connection idle, under the idle limit, wherever
// they fall in the reads: the head's limit starts with a request line's first byte. Each
// piece below goes in a send of its own, read by the server before the next goes, and then
// the connection is quiet past the head's limit; a call sent then is answered.
TEST(HttpServerFraming, EmptyLinesBetweenRequestsLeaveTheConnectionIdle) {
  SlowHandler handler;
  ServerLimits limits;
  limits.head_timeout = kShortLimit;
  limits.idle_timeout = 600s;  // never reached, however slowly a loaded machine runs the test
  Served served(handler, limits);
  const std::string get = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string first;                // a request answered on its own, or nothing
    std::vector<std::string> pieces;  // sent after its reply, each on its own
  } cases[] = {
      {"a lone CRLF after a reply", get, {"\r\n"}},
      {"a CR and its LF in sends of their own", get, {"\r", "\n"}},
      {"a CR after a body in the body's send, its LF on its own", Post("/quick", 2) + "{}\r",
       {"\n"}},
      {"CRLFs before the first request, each on its own", "", {"\r\n", "\r\n"}},
      {"a lone CR after a reply", get, {"\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testclient::RawConnection conn(served.Port());
    if (!c.first.empty()) ASSERT_NO_FATAL_FAILURE(ExpectQuickReply(conn, c.first));
    ASSERT_TRUE(quor::testing::Eventually([&] { return ServerEndOf(conn) >= 0; }));
    for (const std::string& piece : c.pieces) SendAndWaitUntilRead(conn, piece);
    // The connection waits for a request again, then stays open past the head's limit.
    EXPECT_TRUE(
        quor::testing::Eventually([&] { return served.server().WaitingConnections() == 1; }));
    EXPECT_FALSE(conn.ClosedWithin(static_cast<int>(3 * kShortLimit.count())));
    if (c.pieces.back() == "\r") ASSERT_TRUE(conn.Send("\n"));  // the lone CR's line ends
    ExpectQuickLastCall(conn, "after the quiet");
  }
}

// Empty lines between requests count as an idle connection's time does: a peer that sends
// one now and then is closed at the idle limit as a silent one is, and one that sends more
// of them than a head may hold bytes is refused as such a head is.
TEST(HttpServerFraming, EmptyLinesDoNotHoldAConnection) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.head_timeout = 60s;
  limits.idle_timeout = 3 * kShortLimit;
  Served served(handler, limits);
  {
    testclient::RawConnection conn(served.Port());
    bool closed = false;
    const auto give_up = std::chrono::steady_clock::now() + 20s;  // a guard, not a measurement
    while (!closed && std::chrono::steady_clock::now() < give_up) {
      closed = !conn.Send("\r\n") || conn.ClosedWithin(static_cast<int>(kShortLimit.count() / 2));
    }
    EXPECT_TRUE(closed) << "a CRLF every " << kShortLimit.count() / 2 << " ms held the connection";
    EXPECT_TRUE(quor::testing::Eventually(
        [&] { return log.sink().Count("closing a connection idle for") == 1; }));
  }
  testclient::RawConnection conn(served.Port());
  std::string lines;
  while (lines.size() <= kMaxRequestHeaderBytes) lines += "\r\n";
  ASSERT_TRUE(conn.Send(lines));
  const std::string reply = conn.ReadUntilClosed(30s).value_or("(still open)");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply.substr(0, 100);
}

// A chunked body of the largest size, in chunks of a mebibyte with extensions, and trailers,
// is read whole as before: the framing bounds hold each line, not the body.
TEST(HttpServerFraming, TheLargestChunkedBodyIsReadWhole) {
  class Length final : public HttpHandler {
    HttpResponse Handle(HttpRequest& request) override {
      HttpResponse r;
      r.body = std::to_string(request.body.size());
      return r;
    }
  } handler;
  Served served(handler, ServerLimits{});
  testclient::RawConnection conn(served.Port());
  ASSERT_TRUE(conn.Send(kChunkedQuick + "Connection: close\r\n\r\n"));
  const std::string chunk = "100000;part=\"a mebibyte\"\r\n" + std::string(1 << 20, 'x') + "\r\n";
  for (uint64_t sent = 0; sent < kMaxRequestBodyBytes; sent += 1 << 20) {
    ASSERT_TRUE(conn.Send(chunk));
  }
  ASSERT_TRUE(conn.Send("0\r\nX-T: t\r\n\r\n"));
  const std::string reply = conn.ReadUntilClosed(60s).value_or("(still open)");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply.substr(0, 100);
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + std::to_string(kMaxRequestBodyBytes))) << reply;
}

// An urgent byte is read as an ordinary one (the first byte of a request head), so it does
// not keep a waiting connection as though a request had come that its task never reads: the
// connection still makes room for a new one.
TEST(HttpServerRoom, AnUrgentByteDoesNotKeepAWaitingConnection) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.max_connections = 1;
  Served served(handler, limits);

  testclient::RawConnection urgent(served.Port());
  ASSERT_EQ(::send(urgent.fd(), "u", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  // Its task has taken the byte: it is in a request head.
  EXPECT_TRUE(quor::testing::Eventually([&] {
    return served.server().OpenConnections() == 1 && served.server().WaitingConnections() == 0;
  })) << "the urgent byte was not read";
  testclient::HttpClient client(served.Port());
  EXPECT_EQ(client.Send("GET", "/quick").body, "quick");
  EXPECT_TRUE(urgent.ClosedWithin(5000));
  EXPECT_EQ(log.sink().Count("refused the connection"), 0);
}

// A masked client frame of `opcode`, declaring `declared` payload bytes (the payload's own
// size when 0) of which `payload` is sent; the last of its message unless `more`.
std::string ClientFrame(int opcode, std::string_view payload, uint64_t declared = 0,
                        bool more = false) {
  if (declared == 0) declared = payload.size();
  std::string f;
  f += static_cast<char>((more ? 0 : 0x80) | opcode);
  if (declared < 126) {
    f += static_cast<char>(0x80 | declared);
  } else if (declared <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(declared >> 8);
    f += static_cast<char>(declared & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((declared >> shift) & 0xFF);
  }
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// An opened websocket on "/ws": the 101 has been read.
void OpenWebsocket(testclient::RawConnection& ws) {
  ASSERT_TRUE(
      ws.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string opened;
  bool closed = false;
  ASSERT_TRUE(quor::testing::Eventually([&] {
    opened += ws.ReadAvailable(closed);
    return closed || opened.find("\r\n\r\n") != std::string::npos;
  }));
  ASSERT_TRUE(opened.starts_with("HTTP/1.1 101 ")) << opened;
}

// "/ws" reads one message, then looks whether its peer has gone.
class FirstMessageHandler final : public HttpHandler {
 public:
  HttpResponse Handle(HttpRequest&) override {
    HttpResponse r;
    r.upgrade_websocket = true;
    return r;
  }
  void ServeWebsocket(WebsocketConn& conn) override {
    Result<BodyText> m = conn.ReadMessage();
    message_ = m ? std::string(*m) : "(failed: " + m.error().Text() + ")";
    gone_ = conn.PeerGone();
    read_.Close();
  }

  std::string message_;
  bool gone_ = false;
  Signal read_;
};

// A websocket message is read in buffers, frame after frame, but never past its last frame:
// a close frame sent right behind it, in the same packet, stays on the socket for the peer
// watch to see.
TEST(HttpServerWebsocket, AMessageIsReadToItsLastFrameAndNoFurther) {
  FirstMessageHandler handler;
  Served served(handler, ServerLimits{});
  testclient::RawConnection ws(served.Port());
  OpenWebsocket(ws);
  const std::string a(70'000, 'a'), b(100, 'b'), c(300, 'c');
  ASSERT_TRUE(ws.Send(ClientFrame(0x1, a, 0, true) + ClientFrame(0x0, b, 0, true) +
                      ClientFrame(0x0, c) + ClientFrame(0x8, "\x03\xe8")));
  handler.read_.Wait();
  EXPECT_EQ(handler.message_, a + b + c);
  EXPECT_TRUE(handler.gone_) << "the close frame behind the message was taken off the socket";
}

// The first message of a websocket, read before any token is shown, takes the body budget
// as its bytes arrive: a body that finds the budget taken closes the websocket whose first
// message has gone longest without progress, and is served.
TEST(HttpServerRoom, AWebsocketsFirstMessageTakesTheBudget) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  ServerLimits limits;
  limits.body_budget = 1000;
  Served served(handler, limits);

  testclient::RawConnection ws(served.Port());
  OpenWebsocket(ws);
  ASSERT_TRUE(ws.Send(ClientFrame(0x2, std::string(900, '['), 1000)));
  // Its connection holds its bytes (their read comes first, their charge a moment later).
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().HeldBodyBytes() >= 900; }));
  testclient::HttpClient client(served.Port());
  const testclient::Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(client.Send("POST", "/quick", std::string(900, ' '), json).body, "quick");
  EXPECT_TRUE(ws.ClosedWithin(5000)) << "the first message held no budget";
  EXPECT_TRUE(log.sink().Contains("bytes of the body budget"));
}

// A request whose body comes in a later read than its head, closed for room between its last
// read and its handling: it is either answered or its connection reset, so that its client
// sends it again; it is never taken and then left without a word.
TEST(HttpServerRoom, ARequestWholeAfterMoreThanOneReadIsAnsweredOrReset) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  PausedOnce pause;
  ServerLimits limits;
  limits.max_connections = 1;
  limits.whole_after_reads = pause.Hook();
  Served served(handler, limits);

  CallerSocket caller(served.Port());
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(caller.Send(Post("/quick", 2, "Connection: close\r\n")));
  // The head is taken: the connection is in its request, and its body comes in a read of
  // its own.
  ASSERT_TRUE(quor::testing::Eventually([&] {
    return served.server().OpenConnections() == 1 && served.server().WaitingConnections() == 0;
  }));
  ASSERT_TRUE(caller.Send("{}"));
  pause.paused.Wait();
  testclient::RawConnection newer(served.Port());
  ASSERT_TRUE(newer.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::optional<std::string> answered = newer.ReadUntilClosed();
  pause.resume.Close();
  const CallerSocket::Outcome outcome = caller.Await("quick", [](int) { return false; });
  EXPECT_NE(outcome, CallerSocket::Outcome::kEndedWithoutReset)
      << "the request was taken whole and left unanswered";
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->ends_with("quick")) << *answered;
}

// A call that has shown the token is spared until its reply has been sent, however long
// the machine keeps its task from sending it after its handler returned: room is made by a
// connection opened after it, which has made progress since.
TEST(HttpServerRoom, ACallThatShowedTheTokenIsSparedUntilItsReplyIsSent) {
  quor::testing::LogCapture log;
  SlowHandler handler;
  PausedOnce pause;
  ServerLimits limits = RoomLimits(2);
  limits.before_reply = pause.Hook();
  Served served(handler, limits);

  testclient::RawConnection caller(served.Port());
  ASSERT_TRUE(caller.Send("GET /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  pause.paused.Wait();
  testclient::RawConnection idle(served.Port());
  ASSERT_TRUE(quor::testing::Eventually([&] { return served.server().OpenConnections() == 2; }));
  testclient::RawConnection newer(served.Port());
  ASSERT_TRUE(newer.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::optional<std::string> answered = newer.ReadUntilClosed();
  pause.resume.Close();
  std::optional<std::string> reply = caller.ReadUntilClosed();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with("called")) << "the call's reply was cut: " << *reply;
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->ends_with("quick")) << *answered;
  EXPECT_TRUE(idle.ClosedWithin(5000));
  ExpectClosedForRoom(log, 1, 0);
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
