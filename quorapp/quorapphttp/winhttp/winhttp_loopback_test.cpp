// The library against the loopback server: the raw head, the certificate check it keeps
// and the one it can drop, the status callback, cancellation and time-outs.

#include "quorapp/quorapphttp/winhttp/winhttp.h"

#include "quorapp/quorapphttp/winhttp/internal.h"
#include "testing/loopback/loopback_server.h"
#include "testing/scoped_environment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quor::winhttp {
namespace {

using loopback::Fault;
using loopback::Leaf;
using namespace std::chrono_literals;

std::string DerOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string der(static_cast<size_t>(i2d_X509(cert, nullptr)), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

class LayerTest : public ::testing::Test {
 protected:
  void Serve(bool tls, Leaf leaf = Leaf::kLocalhost) {
    loopback::LoopbackOptions options;
    options.tls = tls;
    options.leaf = leaf;
    server_ = std::make_unique<loopback::LoopbackServer>(options);
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error().Text();
    session_ = WinHttpOpen("layer test", kAccessTypeDefaultProxy, nullptr, nullptr, 0);
    connect_ = WinHttpConnect(session_, "localhost", static_cast<uint16_t>(*port), 0);
    ASSERT_NE(connect_, kNullHandle);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    WinHttpCloseHandle(connect_);
    WinHttpCloseHandle(session_);
  }
  HInternet Open(const char* verb, const char* target, bool tls) {
    return WinHttpOpenRequest(connect_, verb, target, nullptr, nullptr, nullptr,
                              tls ? kFlagSecure : 0);
  }
  // The raw head of a received request, through the size query first.
  static std::string RawHead(HInternet request) {
    uint32_t size = 0;
    EXPECT_FALSE(
        WinHttpQueryHeaders(request, kQueryRawHeadersCrlf, nullptr, nullptr, &size, nullptr));
    EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
    std::string head(size, '\0');
    uint32_t short_size = size - 1;
    EXPECT_FALSE(WinHttpQueryHeaders(request, kQueryRawHeadersCrlf, nullptr, head.data(),
                                     &short_size, nullptr));
    EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
    EXPECT_TRUE(
        WinHttpQueryHeaders(request, kQueryRawHeadersCrlf, nullptr, head.data(), &size, nullptr));
    head.resize(size);
    return head;
  }
  static std::string ReadBody(HInternet request) {
    std::string body;
    for (;;) {
      uint32_t available = 0;
      if (!WinHttpQueryDataAvailable(request, &available))
        return "error " + std::to_string(GetLastError());
      if (available == 0) return body;
      std::string chunk(available, '\0');
      uint32_t got = 0;
      if (!WinHttpReadData(request, chunk.data(), available, &got))
        return "error " + std::to_string(GetLastError());
      body.append(chunk, 0, got);
    }
  }

  std::unique_ptr<loopback::LoopbackServer> server_;
  HInternet session_ = kNullHandle;
  HInternet connect_ = kNullHandle;
};

TEST_F(LayerTest, RawHeadIsTheFinalResponse) {
  Serve(false);
  const HInternet request = Open("POST", "/quor/api/1.0/rendezvous/s", false);
  // A client that asks to be told to go on gets an interim "100 Continue" first.
  const char* headers = "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue";
  ASSERT_TRUE(WinHttpAddRequestHeaders(request, headers, -1, kAddReqFlagAdd));
  const std::string body = "data=x";
  ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, body.data(), body.size(), body.size(), 0))
      << GetLastError();
  ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr)) << GetLastError();
  const std::string head = RawHead(request);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_EQ(head.find("100 Continue"), std::string::npos) << head;
  EXPECT_EQ(ReadBody(request), "");
  WinHttpCloseHandle(request);
  ASSERT_EQ(server_->Log().size(), 1u);
  EXPECT_EQ(server_->Log()[0].body, "data=x");
}

TEST_F(LayerTest, IgnoringAnUnknownAuthorityKeepsTheOtherChecks) {
  struct Case {
    Leaf leaf;
    bool ignore_unknown_ca;
    bool ok;
  };
  const Case cases[] = {
      {Leaf::kLocalhost, false, false},  // the test CA is no system root
      {Leaf::kLocalhost, true, true},   {Leaf::kOtherCa, true, true},
      {Leaf::kExpired, true, false},    {Leaf::kOtherName, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.leaf)) +
                 (c.ignore_unknown_ca ? " ignoring" : ""));
    Serve(true, c.leaf);
    const HInternet request = Open("GET", "/quor/api/1.0/no/such", true);
    if (c.ignore_unknown_ca) {
      const uint32_t flags = kSecurityFlagIgnoreUnknownCa;
      ASSERT_TRUE(WinHttpSetOption(request, kOptionSecurityFlags, &flags, sizeof flags));
    }
    const bool sent = WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_EQ(sent, c.ok);
    if (!sent) {
      EXPECT_EQ(GetLastError(), kErrorSecureFailure);
    } else {
      ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
      EXPECT_TRUE(RawHead(request).starts_with("HTTP/1.1 404 Not Found\r\n"));
    }
    WinHttpCloseHandle(request);
    TearDown();
    session_ = connect_ = kNullHandle;
  }
}

// The session's easy handles keep their options from one request to the next: whatever
// one request sets must not reach the next request on the same handle.
class HandleReuseTest : public LayerTest {
 protected:
  // Runs `request` to its end; the body, or "error <code>" at the first failed call.
  static std::string Run(HInternet request, std::string_view body = {}) {
    if (!WinHttpSendRequest(request, nullptr, 0, body.empty() ? nullptr : body.data(),
                            body.size(), body.size(), 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
      return "error " + std::to_string(GetLastError());
    }
    return ReadBody(request);
  }
  // The easy handle of an open request: the test means something only while requests
  // share one.
  static CURL* Easy(HInternet request) {
    return internal::FindAs<internal::Request>(request, internal::Object::Kind::kRequest)
        ->transfer->easy();
  }
  static void SetProxy(HInternet request, const char* proxy, const char* bypass) {
    ProxyInfo info;
    info.access_type = kAccessTypeNamedProxy;
    info.proxy = const_cast<char*>(proxy);
    info.proxy_bypass = const_cast<char*>(bypass);
    ASSERT_TRUE(WinHttpSetOption(request, kOptionProxy, &info, sizeof info));
  }
  // A proxy address where nothing listens, for as long as the test runs: the fixture
  // holds the port with a socket that is bound but never listens, so a connection to it is
  // refused and no server of another test running beside this one can be given it (a port
  // merely freed again goes to the next one that asks for any free port).
  std::string DeadProxy() {
    if (dead_socket_ < 0) {
      dead_socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof addr;
      EXPECT_EQ(::bind(dead_socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      EXPECT_EQ(::getsockname(dead_socket_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
      dead_port_ = ntohs(addr.sin_port);
    }
    return "http=127.0.0.1:" + std::to_string(dead_port_);
  }
  ~HandleReuseTest() override {
    if (dead_socket_ >= 0) ::close(dead_socket_);
  }

  int dead_socket_ = -1;
  uint16_t dead_port_ = 0;
};

// The dead proxy stays dead while the test runs: its port cannot be given to a server
// (here one that asks for that very port) and a request through it is refused.
TEST_F(HandleReuseTest, TheDeadProxyKeepsItsPort) {
  Serve(false);
  const std::string dead = DeadProxy();
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(dead_port_);
  const bool taken = ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(other, 1) == 0;
  ::close(other);
  EXPECT_FALSE(taken) << "another server could listen on the dead proxy's port " << dead_port_;
  const HInternet proxied = Open("GET", "/quor/api/1.0/rendezvous/r", false);
  SetProxy(proxied, dead.c_str(), nullptr);
  EXPECT_EQ(Run(proxied), "error " + std::to_string(kErrorCannotConnect));
  WinHttpCloseHandle(proxied);
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(HandleReuseTest, NothingOfARequestReachesTheNext) {
  Serve(false);
  const std::string dead = DeadProxy();
  const HInternet store = Open("POST", "/quor/api/1.0/rendezvous/r", false);
  ASSERT_TRUE(WinHttpAddRequestHeaders(
      store, "Content-Type: application/x-www-form-urlencoded\r\nX-Left: over", -1,
      kAddReqFlagAdd));
  ASSERT_TRUE(WinHttpSetTimeouts(store, 0, 5000, 5000, 5000));
  SetProxy(store, dead.c_str(), "localhost");  // bypassed: goes straight to the server
  EXPECT_EQ(Run(store, "data=abc"), "");
  CURL* const easy = Easy(store);
  WinHttpCloseHandle(store);

  // A HEAD, then a plain GET: a body, and none of the POST's method, body, headers or proxy.
  const HInternet head = Open("HEAD", "/quor/api/1.0/rendezvous/r", false);
  ASSERT_EQ(Easy(head), easy);
  EXPECT_EQ(Run(head), "");
  WinHttpCloseHandle(head);
  const HInternet get = Open("GET", "/quor/api/1.0/rendezvous/r", false);
  ASSERT_EQ(Easy(get), easy);
  EXPECT_EQ(Run(get), "abc");
  WinHttpCloseHandle(get);

  // A custom method with a body, then a GET again.
  const HInternet put = Open("PUT", "/quor/api/1.0/no/such", false);
  EXPECT_FALSE(Run(put, "xyz").starts_with("error"));
  WinHttpCloseHandle(put);
  const HInternet again = Open("GET", "/quor/api/1.0/rendezvous/r", false);
  ASSERT_EQ(Easy(again), easy);
  EXPECT_EQ(Run(again), "abc");
  WinHttpCloseHandle(again);

  // The dead proxy itself, then with no bypass list: the earlier one is gone, and the
  // environment's list does not stand in for the request's.
  const HInternet proxied = Open("GET", "/quor/api/1.0/rendezvous/r", false);
  SetProxy(proxied, dead.c_str(), nullptr);
  {
    quor::testing::ScopedEnvironment env({"no_proxy", "NO_PROXY"}, {{"no_proxy", "localhost"}});
    EXPECT_EQ(Run(proxied), "error " + std::to_string(kErrorCannotConnect));
  }
  WinHttpCloseHandle(proxied);
  const HInternet direct = Open("GET", "/quor/api/1.0/rendezvous/r", false);
  ASSERT_EQ(Easy(direct), easy);
  EXPECT_EQ(Run(direct), "abc") << "the proxy of the request before";
  WinHttpCloseHandle(direct);

  // The same proxy and bypass list twice in a row (the handle has them already), then the
  // proxy alone again: the bypass list is gone once more.
  for (int i = 0; i < 2; ++i) {
    const HInternet bypassed = Open("GET", "/quor/api/1.0/rendezvous/r", false);
    ASSERT_EQ(Easy(bypassed), easy);
    SetProxy(bypassed, dead.c_str(), "localhost");
    EXPECT_EQ(Run(bypassed), "abc") << i;
    WinHttpCloseHandle(bypassed);
  }
  const HInternet proxied_again = Open("GET", "/quor/api/1.0/rendezvous/r", false);
  SetProxy(proxied_again, dead.c_str(), nullptr);
  EXPECT_EQ(Run(proxied_again), "error " + std::to_string(kErrorCannotConnect));
  WinHttpCloseHandle(proxied_again);

  const auto log = server_->Log();
  ASSERT_EQ(log.size(), 8u);
  const char* methods[] = {"POST", "HEAD", "GET", "PUT", "GET", "GET", "GET", "GET"};
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].method, methods[i]);
    const bool has_body = i == 0 || i == 3;
    EXPECT_EQ(log[i].body.empty(), !has_body);
    bool left_over = false, content_length = false;
    for (const auto& [name, value] : log[i].headers) {
      left_over |= name == "X-Left";
      content_length |= name == "Content-Length";
    }
    EXPECT_EQ(left_over, i == 0);
    EXPECT_EQ(content_length, has_body);
  }
}

// The handle keeps the last address it parsed: each request still goes to its own address,
// a repeated one included, and one that curl refuses fails as before without touching the
// next.
TEST_F(HandleReuseTest, EachRequestGoesToItsOwnAddress) {
  Serve(false);
  const std::string port = std::to_string(server_->Port());
  struct Case {
    const char* host;
    const char* target;
    std::string outcome;  // "" for a reply
  };
  const Case cases[] = {
      {"localhost", "/quor/api/1.0/no/such?a=1&b=%26", ""},
      {"localhost", "/quor/api/1.0/no/such", ""},
      {"localhost", "/quor/api/1.0/no/such", ""},
      {"localhost", "/quor/api/1.0/x/../no/such", ""},  // dot segments go out as written
      {"localhost", "/quor/api/1.0/no/\x01such", "error " + std::to_string(kErrorInvalidUrl)},
      {"127.0.0.1", "/quor/api/1.0/no/such?c=3", ""},
      {"localhost", "/quor/api/1.0/no/such?a=1&b=%26", ""},
  };
  CURL* easy = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HInternet connect =
        WinHttpConnect(session_, c.host, static_cast<uint16_t>(server_->Port()), 0);
    const HInternet request =
        WinHttpOpenRequest(connect, "GET", c.target, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(request, kNullHandle);
    if (easy == nullptr) easy = Easy(request);
    ASSERT_EQ(Easy(request), easy);
    const std::string outcome = Run(request);
    EXPECT_EQ(outcome.starts_with("error") ? outcome : "", c.outcome);
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
  }
  const auto log = server_->Log();
  ASSERT_EQ(log.size(), std::size(cases) - 1);
  size_t i = 0;
  for (const Case& c : cases) {
    if (!c.outcome.empty()) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].target, c.target);
    std::string host;
    for (const auto& [name, value] : log[i].headers) {
      if (name == "Host") host = value;
    }
    EXPECT_EQ(host, std::string(c.host) + ":" + port);
    ++i;
  }
}

TEST_F(HandleReuseTest, TheForgivingIssuerCheckStaysWithItsRequest) {
  Serve(true);
  const uint32_t flags = kSecurityFlagIgnoreUnknownCa;
  const HInternet forgiving = Open("GET", "/quor/api/1.0/no/such", true);
  ASSERT_TRUE(WinHttpSetOption(forgiving, kOptionSecurityFlags, &flags, sizeof flags));
  EXPECT_EQ(Run(forgiving), "");
  CURL* const easy = Easy(forgiving);
  WinHttpCloseHandle(forgiving);
  // The test CA is no root of the system: without the flag the handshake fails, also on
  // the handle (and the kept connection) of the request that had it.
  auto expect_refused = [&] {
    const HInternet plain = Open("GET", "/quor/api/1.0/no/such", true);
    ASSERT_EQ(Easy(plain), easy);
    EXPECT_EQ(Run(plain), "error " + std::to_string(kErrorSecureFailure));
    WinHttpCloseHandle(plain);
  };
  expect_refused();
  EXPECT_EQ(server_->Log().size(), 1u);
  // Forgiving twice in a row (the handle has the check already), then the full check.
  for (int i = 0; i < 2; ++i) {
    const HInternet again = Open("GET", "/quor/api/1.0/no/such", true);
    ASSERT_EQ(Easy(again), easy);
    ASSERT_TRUE(WinHttpSetOption(again, kOptionSecurityFlags, &flags, sizeof flags));
    EXPECT_EQ(Run(again), "") << i;
    WinHttpCloseHandle(again);
  }
  expect_refused();
  EXPECT_EQ(server_->Log().size(), 3u);
}

TEST_F(LayerTest, StatusCallbackSeesTheCertificateBeforeEveryRequest) {
  Serve(true);
  const std::string leaf = DerOf(loopback::TestPki::Get().LeafPem(Leaf::kLocalhost));
  for (int i = 0; i < 2; ++i) {
    const HInternet request = Open("GET", "/quor/api/1.0/no/such", true);
    const uint32_t flags = kSecurityFlagIgnoreUnknownCa;
    ASSERT_TRUE(WinHttpSetOption(request, kOptionSecurityFlags, &flags, sizeof flags));
    int calls = 0;
    std::string seen;
    size_t logged_before_send = 0;
    ASSERT_TRUE(WinHttpSetStatusCallback(
        request,
        [&](HInternet h, uintptr_t context, uint32_t status, void* info, uint32_t length) {
          ++calls;
          EXPECT_EQ(h, request);
          EXPECT_EQ(context, 77u);
          EXPECT_EQ(status, kCallbackStatusSendingRequest);
          EXPECT_EQ(info, nullptr);
          EXPECT_EQ(length, 0u);
          logged_before_send = server_->Log().size();
          const CertContext* cert = nullptr;
          uint32_t size = sizeof cert;
          ASSERT_TRUE(WinHttpQueryOption(h, kOptionServerCertContext, &cert, &size))
              << GetLastError();
          seen.assign(reinterpret_cast<const char*>(cert->encoded), cert->encoded_size);
          CertFreeCertificateContext(cert);
        },
        kCallbackFlagSendingRequest, 0));
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 77)) << GetLastError();
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seen == leaf);
    EXPECT_EQ(logged_before_send, static_cast<size_t>(i))
        << "the callback ran after the request went out";
    WinHttpCloseHandle(request);
  }
}

TEST_F(LayerTest, ClosingFromTheCallbackStopsTheRequest) {
  Serve(true);
  const HInternet request = Open("GET", "/quor/api/1.0/action/ping", true);
  const uint32_t flags = kSecurityFlagIgnoreUnknownCa;
  ASSERT_TRUE(WinHttpSetOption(request, kOptionSecurityFlags, &flags, sizeof flags));
  ASSERT_TRUE(WinHttpSetStatusCallback(
      request, [](HInternet h, uintptr_t, uint32_t, void*, uint32_t) { WinHttpCloseHandle(h); },
      kCallbackFlagSendingRequest, 0));
  EXPECT_FALSE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), kErrorOperationCancelled);
  EXPECT_FALSE(WinHttpCloseHandle(request));
  server_->Stop();
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(LayerTest, ClosingFromAnotherThreadCancelsAndTimeOutsEndStalls) {
  Serve(false);
  server_->AddFault("GET", "action/ping", Fault::Stall().Times(2));
  {
    const HInternet request = Open("GET", "/quor/api/1.0/action/ping", false);
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    // The request object, to see from the closer when the receive below is under way: a
    // handle closed before the call begins is merely invalid, not cancelled.
    const auto object = internal::FindAs<internal::Request>(request, internal::Object::Kind::kRequest);
    ASSERT_TRUE(object);
    std::thread closer([&] {
      // Once the server holds the request and the receive waits for its answer.
      while (server_->Log().empty() || !object->transfer->Driving()) {
        std::this_thread::sleep_for(1ms);
      }
      WinHttpCloseHandle(request);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
    EXPECT_EQ(GetLastError(), kErrorOperationCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    closer.join();
  }
  {
    const HInternet request = Open("GET", "/quor/api/1.0/action/ping", false);
    ASSERT_TRUE(WinHttpSetTimeouts(request, 0, 1000, 1000, 1000));
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
    EXPECT_EQ(GetLastError(), kErrorTimeout);
    WinHttpCloseHandle(request);
  }
}

}  // namespace
}  // namespace quor::winhttp
