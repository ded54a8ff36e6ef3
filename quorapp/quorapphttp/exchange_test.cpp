// Both clients against the loopback server, over TLS to the pinned "localhost" and over
// plain HTTP: what goes out, what comes back, time-outs and cancellation.

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/build_identifier.h"
#include "quorapp/quorapphttp/client.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorlib/chan/signal.h"
#include "quorlib/util/idtext.h"
#include "testing/http_client_testing.h"
#include "testing/log_capture.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"
#include "testing/scoped_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quor::quorapphttp {
namespace {

using loopback::Fault;
using loopback::HeaderValues;
using loopback::LoopbackOptions;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Registered during static initialisation, before the tests start, so the pins are set for every
// test in the program. The variable exists to make the call happen; googletest owns the
// environment and deletes it.
const auto* const kPins = ::testing::AddGlobalTestEnvironment(
    new TestPinsEnvironment({{"localhost", loopback::Leaf::kLocalhost}}));

struct Setting {
  ClientKind client;
  bool tls;
};

// A body of `n` bytes that is not all one byte.
Bytes Pattern(size_t n) {
  Bytes out(n, '\0');
  // The letters step by 7 and slip by one more every 251 bytes: index 1 gives 'h', and index 251
  // gives (1757 + 1) % 26 = 16, a 'q'. The slip breaks the 26-byte cycle, so a lost or misplaced
  // piece is more likely to show than with a plain repeat.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

class ExchangeTest : public loopback::LoopbackServerTest,
                     public ::testing::WithParamInterface<Setting> {
 protected:
  LoopbackOptions ServerOptions() const override {
    LoopbackOptions o;
    o.tls = GetParam().tls;
    // Without TLS the pinned "localhost" has no certificate to check: the native client
    // refuses it. The plain server is reached by address.
    o.host = GetParam().tls ? "localhost" : "127.0.0.1";
    // Far longer than the 10 s the pause test allows, so a poll that ends within that time was
    // cancelled, not released by the server.
    o.poll_hold = 60s;
    return o;
  }
  // NewHTTPClient takes a time-out but no client kind, so the kind has to be chosen here, before a
  // test body makes a client.
  void SetUp() override {
    LoopbackServerTest::SetUp();
    UseClient(GetParam().client);
  }
  bool Native() const { return GetParam().client == ClientKind::kNative; }

  // EXPECT is used because ASSERT cannot leave a function that returns a value. A null result
  // therefore comes with a failure already recorded.
  std::unique_ptr<NativeClient> Client(std::string_view timeout = "") {
    auto client = NewHTTPClient(timeout);
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }
  // The path is appended as it stands: no leading slash, and already escaped where it needs to be.
  std::string Url(std::string_view path) {
    return ServerBaseHTTPAddress() + "/quor/api/1.0/" + std::string(path);
  }
  static std::unique_ptr<util::Reader> Body(const Bytes& bytes) {
    return std::make_unique<util::BytesReader>(bytes);
  }
};

TEST_P(ExchangeTest, HeadersAsSent) {
  // Two answers, one for each body size in the loop.
  server().AddFault("POST", "action/echo", Fault::Answer(200).Times(2));
  auto client = Client();
  // 7 bytes and 2 MiB: a small body, and one large enough to tempt an HTTP library into asking
  // with Expect first.
  for (size_t size : {size_t{7}, size_t{2} << 20}) {
    const Bytes body = Pattern(size);
    auto req = NewRequest("POST", Url("action/echo"), Body(body));
    ASSERT_TRUE(req);
    // Both spellings name one header. AddHeader keeps the earlier value, and a request sends each
    // name once with its first value, so "first" is expected below. SetHeader would have replaced
    // it.
    req->AddHeader("X-Twice", "first");
    req->AddHeader("x-twice", "second");
    // An empty value is still a header to send: the log must show one empty value, not none.
    req->SetHeader("Delta", "");
    auto reply = client->Do(std::move(*req));
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->StatusCode, 200);
  }
  auto log = server().Log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log) {
    EXPECT_EQ(HeaderValues(entry.headers, "X-Twice"), (std::vector<std::string_view>{"first"}));
    EXPECT_EQ(HeaderValues(entry.headers, "Delta"), (std::vector<std::string_view>{""}));
    // Not even for a large body: no Expect, no Content-Type, no Accept.
    for (const char* absent : {"Content-Type", "Expect", "Accept"}) {
      EXPECT_TRUE(HeaderValues(entry.headers, absent).empty())
          << absent << " sent with " << entry.body.size();
    }
    EXPECT_EQ(entry.tls, GetParam().tls);
    // The name the native client gives itself is fixed; nothing is required here of the portable
    // one.
    if (Native()) {
      EXPECT_EQ(HeaderValues(entry.headers, "User-Agent"),
                (std::vector<std::string_view>{"Quor WinHTTP"}));
    }
  }
  EXPECT_EQ(log[0].body, Pattern(7));
  EXPECT_EQ(log[1].body, Pattern(2 << 20));
}

// Set in lower case to show that the name matches whatever its case: "mine" must replace the
// client's own value, not travel beside it.
TEST_P(ExchangeTest, ARequestsOwnUserAgentIsTheOneSent) {
  server().AddFault("GET", "action/echo", Fault::Answer(200));
  auto req = NewRequest("GET", Url("action/echo"), nullptr);
  ASSERT_TRUE(req);
  req->SetHeader("user-agent", "mine");
  auto reply = Client()->Do(std::move(*req));
  ASSERT_TRUE(reply) << reply.error().Text();
  auto log = server().Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(HeaderValues(log[0].headers, "User-Agent"), (std::vector<std::string_view>{"mine"}));
}

TEST_P(ExchangeTest, PostSendsItsContentType) {
  auto client = Client();
  // The '&' and the space survive only if the value is encoded. The server stores the decoded
  // field, so the GET returns "a&b c" again.
  const Bytes form = "data=" + FormEncode("a&b c");
  auto posted =
      client->Post(Url("rendezvous/slot-1"), "application/x-www-form-urlencoded", Body(form));
  ASSERT_TRUE(posted) << posted.error().Text();
  EXPECT_EQ(posted->StatusCode, 200);
  auto fetched = client->Get(Url("rendezvous/slot-1"));
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->BodyAsString(), "a&b c");
  auto log = server().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(HeaderValues(log[0].headers, "Content-Type"),
            (std::vector<std::string_view>{"application/x-www-form-urlencoded"}));
  // The same client made both requests, so the content type of the POST must not stick to the GET
  // after it.
  EXPECT_TRUE(HeaderValues(log[1].headers, "Content-Type").empty());
}

TEST_P(ExchangeTest, HeadGivesStatusAndHeadersWithoutBody) {
  // One wildcard for each of the two path segments after "files".
  server().AddFault("HEAD", "files/*/*",
                    Fault::Answer(200, {{"X-Size", "12"}, {"Content-Type", "x/y"}}));
  auto reply = Client()->Head(Url("files/AA==/AQ=="));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->StatusCode, 200);
  EXPECT_EQ(reply->Status, "200 OK");
  EXPECT_EQ(reply->Headers.at("X-Size"), (std::vector<std::string>{"12"}));
  EXPECT_EQ(reply->Headers.at("Content-Type"), (std::vector<std::string>{"x/y"}));
  // Body is set even when the reply has none, so callers may read and close it without a null
  // check.
  ASSERT_NE(reply->Body, nullptr);
  EXPECT_EQ(reply->BodyAsString(), "");
  auto log = server().Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "HEAD");
}

TEST_P(ExchangeTest, StatusTextAndRedirectsReachTheCaller) {
  auto client = Client();
  auto missing = client->Get(Url("no/such/thing"));
  ASSERT_TRUE(missing) << missing.error().Text();
  // A refusal by the server is still a successful Result; errors are kept for requests that got no
  // usable reply.
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(missing->Status, "404 Not Found");

  // The redirect points back to this same server, so a client that followed it would leave one
  // more entry in the log.
  server().AddFault("GET", "action/moved", Fault::Answer(302, {{"Location", Url("action/ping")}}));
  quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
  HTTPTask task;
  task.GetSessionToken = [] {
    return std::optional<util::SecretBytes>(util::SecretBytes(BytesView("token")));
  };
  task.HTTPMethod = "GET";
  task.URI = Url("action/moved");
  // Default tokens can never be stopped, so this run has no cancellation at all.
  auto moved = task.Execute({}, {});
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->StatusCode, 302);
  EXPECT_EQ(moved->Status, "302 Found");
  EXPECT_EQ(moved->Headers.at("Location"), (std::vector<std::string>{Url("action/ping")}));
  // The task's two lines, whole: the address, then the status code, text and address.
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "debug: ExecuteHTTPTask: " + Url("action/moved")),
            lines.end())
      << capture.sink().Text();
  // The code appears twice because Status begins with it too: "302", then "302 Found".
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "debug: ExecuteHTTPTask: 302 302 Found " + Url("action/moved")),
            lines.end())
      << capture.sink().Text();
  // Nothing followed the redirect, which would have carried the session token along.
  auto log = server().Log();
  // One entry for the missing address and one for the redirect itself.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].target, "/quor/api/1.0/action/moved");
}

TEST_P(ExchangeTest, TaskSendsItsWholeBodyOnEveryRunAndSetsHeadersInOrder) {
  // Covers the two runs of the loop; the third run gets an answer of its own below.
  server().AddFault("POST", "action/account/send-message", Fault::Answer(200).Times(2));
  HTTPTask task;
  // Bytes such as 0x01 and 0xff do not belong in a header, which is why the log is compared with
  // the base64 form.
  const Bytes token = "\x01\x02session\xff";
  task.GetSessionToken = [&] { return std::optional<util::SecretBytes>(util::SecretBytes(token)); };
  task.HTTPMethod = "POST";
  task.URI = ComputeAccountActionHTTPAddress("send-message", {});
  task.RequestBody = Pattern(100 << 10);
  // Execute applies these with SetHeader, so the later X-Order replaces the earlier one, the
  // reverse of the AddHeader case in HeadersAsSent.
  task.Headers = {{"Build-Identifier", BuildIdentifier()}, {"X-Order", "1"}, {"x-order", "2"}};
  // The same task object runs twice. Execute makes a new reader over RequestBody each time; a
  // shared one would be at its end on the second run and send nothing.
  for (int run = 0; run < 2; ++run) {
    auto reply = task.Execute({}, {});
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->StatusCode, 200);
  }
  // Execute sets the token before it goes through Headers, so this entry wins. It is sent as
  // written, without base64.
  task.Headers.push_back({"Session-Token", "replaced"});
  server().AddFault("POST", "action/account/send-message", Fault::Answer(200));
  ASSERT_TRUE(task.Execute({}, {}));

  auto log = server().Log();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].body, *task.RequestBody) << "run " << i;
    EXPECT_EQ(HeaderValues(log[i].headers, "Build-Identifier"),
              (std::vector<std::string_view>{BuildIdentifier()}));
    EXPECT_EQ(HeaderValues(log[i].headers, "X-Order"), (std::vector<std::string_view>{"2"}));
  }
  const std::string sent_token = util::Base64Std(token);
  EXPECT_EQ(HeaderValues(log[0].headers, "Session-Token"),
            (std::vector<std::string_view>{sent_token}));
  EXPECT_EQ(HeaderValues(log[2].headers, "Session-Token"),
            (std::vector<std::string_view>{"replaced"}));
}

TEST_P(ExchangeTest, NoSessionSendsNothing) {
  quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
  HTTPTask task;
  // A source that reports no session is not the same as an unset source: the first stops the task,
  // the second sends the request without the header.
  task.GetSessionToken = [] { return std::optional<util::SecretBytes>(); };
  task.HTTPMethod = "POST";
  task.URI = ComputeAccountActionHTTPAddress("send-message", {});
  task.RequestBody = "x";
  auto reply = task.Execute({}, {});
  ASSERT_FALSE(reply);
  // The shared error comes back as it is, without a wrapping text, so callers can compare it
  // directly.
  EXPECT_TRUE(reply.error() == quorapperr::NoSession);
  EXPECT_TRUE(capture.sink().Contains("warning: ExecuteHTTPTask: no session"));
  // The token is asked for before the client's Do, so the refusal comes before any traffic.
  EXPECT_TRUE(server().Log().empty());
}

TEST_P(ExchangeTest, StalledReplyTimesOut) {
  server().AddFault("GET", "action/ping", Fault::Stall());
  // The time-out is in seconds: the native client turns 1 into 1000 ms for its connect, send and
  // receive limits.
  auto reply = Client("1")->Get(Url("action/ping"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(URLError())) << reply.error().Text();
  // Only the method and address are checked; the cause that follows is left to each client.
  EXPECT_TRUE(reply.error().Text().starts_with("GET " + Url("action/ping") + ": "))
      << reply.error().Text();
}

TEST_P(ExchangeTest, LargeAndTruncatedReplies) {
  // 3 MiB and 5 bytes, 3145733 in all. With the 1000-byte buffer below, the size leaves a
  // remainder of 733, so the reads cannot all be full ones.
  const Bytes big = Pattern((3 << 20) + 5);
  server().AddFault("GET", "files/*/*/*/*", Fault::Answer(200, {}, big));
  // The client is a temporary and is gone after this statement, so the reply must be readable
  // without it.
  auto reply = Client()->Get(Url("files/AA==/AA==/AA==/AA=="));
  ASSERT_TRUE(reply) << reply.error().Text();
  // Read in small pieces: the transfer waits for a slow reader.
  Bytes got;
  char buf[1000];
  for (;;) {
    // The end of the body arrives as the error EndOfStream, not as a read of zero bytes, so any
    // other error here is a real failure.
    auto n = reply->Body->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(n.error() == util::EndOfStream) << n.error().Text();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check above
  // gives the first hint.
  EXPECT_TRUE(got == big);
  ASSERT_TRUE(reply->Body->Close());

  // The reply announces ten bytes and the connection ends after four.
  server().AddFault("GET", "files/*/*/*/*",
                    Fault::TruncateReply(loopback::Reply{200, {}, "0123456789"}, 4));
  auto cut = Client()->Get(Url("files/AA==/AA==/AA==/AA=="));
  if (Native()) {
    // The native client reads the whole body before it answers.
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().Is(URLError())) << cut.error().Text();
  } else {
    // The portable client answers with the head; reading the body fails.
    ASSERT_TRUE(cut) << cut.error().Text();
    // BodyAsString has no error result, so the failure is put into the text it returns.
    EXPECT_TRUE(cut->BodyAsString().starts_with("error reading HTTPResponse.Body: "));
  }
}

// A body asked for as a stream: handed over as it arrives, whole sections of a cut reply
// readable before the read that fails, and the request's handles released on close.
TEST_P(ExchangeTest, StreamedBodies) {
  // One client serves every request of this test, which lets a later round use the connection an
  // earlier one released.
  auto client = Client();
  auto get = [&](size_t max_body) {
    auto req = NewRequest("GET", Url("files/AA==/AA==/AA==/AA=="), nullptr);
    EXPECT_TRUE(req) << req.error().Text();
    // With this set, the native client returns after the response head and its body object keeps
    // the request handles until Close.
    req->StreamBody = true;
    // Zero means no limit.
    req->MaxBodyBytes = max_body;
    return client->Do(std::move(*req));
  };
  // Everything the body gives until its first error.
  auto drain = [](apptypes::HTTPResponse& reply, Bytes& got) {
    char buf[1000];
    for (;;) {
      auto n = reply.Body->Read(buf, sizeof buf);
      // EndOfStream is returned like any other error, so the caller decides whether the body ended
      // or broke off.
      if (!n) return n.error();
      got.append(buf, *n);
    }
  };

  const Bytes big = Pattern((3 << 20) + 5);
  for (int round = 0; round < 2; ++round) {  // the second on the released connection
    SCOPED_TRACE(round);
    server().AddFault("GET", "files/*/*/*/*", Fault::Answer(200, {}, big));
    // The limit equals the body size. Only a larger body is refused, so this one must come through
    // whole.
    auto reply = get(big.size());
    ASSERT_TRUE(reply) << reply.error().Text();
    Bytes got;
    Error end = drain(*reply, got);
    EXPECT_TRUE(end == util::EndOfStream) << end.Text();
    EXPECT_TRUE(got == big);
    // Closing gives the handles back, which the next round depends on.
    ASSERT_TRUE(reply->Body->Close());
  }

  server().AddFault("GET", "files/*/*/*/*", Fault::TruncateReply(loopback::Reply{200, {}, big}, 5000));
  auto cut = get(0);
  ASSERT_TRUE(cut) << cut.error().Text();
  Bytes got;
  Error failed = drain(*cut, got);
  // A cut body must not look like a finished one, or a caller would accept 5000 bytes as the whole
  // reply.
  EXPECT_FALSE(failed == util::EndOfStream) << failed.Text();
  // What arrived before the cut is still delivered, in full and in order.
  EXPECT_EQ(got, big.substr(0, 5000));
}

TEST_P(ExchangeTest, PauseCancelsAHeldPoll) {
  // The native client lets a request in flight finish whatever the pause (the transporter's
  // tests show it): only the portable client cuts one.
  if (Native()) GTEST_SKIP() << "the native client does not observe the pause";
  loopback::StoreDirs dirs;
  auto alice = loopback::TestAccount::Create(server(), ClientOptions(), "alice");
  ASSERT_TRUE(alice) << alice.error().Text();
  // The poll needs a session, and the token read below comes from this login.
  ASSERT_TRUE((*alice)->LogIn());
  // Creating the account and logging in have already made requests, so the log is counted from
  // here.
  const size_t before = server().Log().size();

  HTTPTask poll;
  poll.GetSessionToken = [&] {
    return std::optional<util::SecretBytes>(util::SecretBytes((*alice)->token()));
  };
  poll.HTTPMethod = "GET";
  poll.URI = ComputeAccountActionHTTPAddress("poll-notification", {});
  poll.Headers = {{"Delta", ""}};

  // Closed before the request: nothing goes out.
  Signal halt;
  Signal closed_early;
  closed_early.Close();
  // The pause is already closed when Execute starts. halt stays open throughout; Execute does not
  // consult it.
  auto early = poll.Execute(halt.Token(), closed_early.Token());
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().Text().find("request canceled"), std::string::npos)
      << early.error().Text();
  EXPECT_EQ(server().Log().size(), before);

  Signal pause;
  // Filled by the poller thread and read after join(), which orders the two accesses without a
  // lock.
  std::optional<Result<apptypes::HTTPResponse>> outcome;
  std::thread poller([&] { outcome.emplace(poll.Execute(halt.Token(), pause.Token())); });
  // Waits until the server is holding the poll, so the pause cuts a request in flight. Without
  // this it might close too early and repeat the case above.
  ASSERT_TRUE(server().WaitForHeldPolls(1));
  const auto start = steady_clock::now();
  pause.Close();
  poller.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().Is(URLError())) << outcome->error().Text();
  EXPECT_NE(outcome->error().Text().find("request canceled"), std::string::npos)
      << outcome->error().Text();
  // Not after the poll's hold (60 s) or the receive time-out (70 s).
  EXPECT_LT(steady_clock::now() - start, 10s);

  server().Stop();  // ends the held poll, which then shows in the log
  auto log = server().Log();
  // One new entry, for the held poll; the request cancelled early adds none.
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().target, "/quor/api/1.0/action/account/poll-notification");
  EXPECT_EQ(HeaderValues(log.back().headers, "Delta"), (std::vector<std::string_view>{""}));
}

// The proxy of the environment, with the loopback server standing in for the proxy: a
// proxied request reaches it with the whole address as its target.
class ProxyTest : public loopback::LoopbackServerTest,
                  public ::testing::WithParamInterface<ClientKind> {
 protected:
  LoopbackOptions ServerOptions() const override {
    LoopbackOptions o;
    // Plain HTTP, because a client asks a proxy for a CONNECT tunnel to reach an https address,
    // and the whole address would then not appear as the target.
    o.tls = false;
    o.host = "127.0.0.1";
    return o;
  }
  void SetUp() override {
    LoopbackServerTest::SetUp();
    UseClient(GetParam());
  }
};

TEST_P(ProxyTest, NamedProxyAndBypassList) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server().Port());
  // The bypass list names the loopback server's own address, so one client shows both routes: the
  // made-up host goes through the proxy, the server's address does not.
  quor::testing::ScopedEnvironment env(quor::testing::kProxyVariables,
                                       {{"http_proxy", proxy}, {"no_proxy", "127.0.0.1"}});
  quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
  auto client = NewHTTPClient("");
  ASSERT_TRUE(client);
  // Only the proxy can reach this host: it is never resolved here.
  const std::string proxied = "http://proxied.invalid:9/quor/api/1.0/action/ping";
  auto via_proxy = (*client)->Get(proxied);
  ASSERT_TRUE(via_proxy) << via_proxy.error().Text();
  // The loopback server has nothing at that address, but its 404 proves that the request reached
  // it and did not fail on the host name.
  EXPECT_EQ(via_proxy->StatusCode, 404);
  auto direct = (*client)->Get(ServerBaseHTTPAddress() + "/quor/api/1.0/no/such");
  ASSERT_TRUE(direct) << direct.error().Text();
  auto log = server().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, proxied);
  // A direct request carries just the path, which tells the two routes apart although the same
  // server receives both.
  EXPECT_EQ(log[1].target, "/quor/api/1.0/no/such");
  if (GetParam() == ClientKind::kNative) {
    // Logged by getProxyForUrl once it has found a proxy; the native client writes the entry with
    // its scheme, as "http=" and the address.
    EXPECT_TRUE(capture.sink().Contains("debug: Got autoproxy info: http=" + proxy))
        << capture.sink().Text();
  }
}

TEST_P(ProxyTest, WithoutProxySettings) {
  // No values are given for the proxy variables, so the outcome should not hang on the settings of
  // the machine running the test.
  quor::testing::ScopedEnvironment env(quor::testing::kProxyVariables, {});
  quor::testing::LogCapture capture(quor::testing::CaptureSink::Form::kBody);
  auto client = NewHTTPClient("");
  ASSERT_TRUE(client);
  auto reply = (*client)->Get(ServerBaseHTTPAddress() + "/quor/api/1.0/no/such");
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_EQ(server().Log().size(), 1u);
  EXPECT_EQ(server().Log()[0].target, "/quor/api/1.0/no/such");
  if (GetParam() == ClientKind::kNative) {
    EXPECT_TRUE(capture.sink().Contains(
        "warning: winhttp.GetIEProxyConfigForCurrentUser failed with no such setting (2), continue without proxy"))
        << capture.sink().Text();
    // The lookup ended with no proxy, which is not an error: the request goes out directly and no
    // proxy option is set on it.
    EXPECT_FALSE(capture.sink().Contains("Got autoproxy info"));
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, ProxyTest,
                         ::testing::Values(ClientKind::kNative, ClientKind::kPortable),
                         [](const ::testing::TestParamInfo<ClientKind>& info) {
                           // Names each instance after its client instead of a bare index, so a
                           // failure tells which client it concerns.
                           return Name(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(
    Clients, ExchangeTest,
    ::testing::Values(Setting{ClientKind::kNative, true}, Setting{ClientKind::kNative, false},
                      Setting{ClientKind::kPortable, true}, Setting{ClientKind::kPortable, false}),
    [](const ::testing::TestParamInfo<Setting>& info) {
      // googletest needs a distinct name for each instance. The client's name alone would occur
      // twice, so "Tls" or "Plain" is added to it.
      return std::string(Name(info.param.client)) + (info.param.tls ? "Tls" : "Plain");
    });

}  // namespace
}  // namespace quor::quorapphttp
