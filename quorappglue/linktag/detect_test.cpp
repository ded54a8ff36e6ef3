// Link tag detection over HTTPS against a local page server with certificates of the test
// CA: redirects, trust, proxies, limits and the early stop.

#include "quorappglue/linktag/detect.h"

#include "testing/linktag/page_server.h"
#include "testing/loopback/pki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quor::linktag {
namespace {

using quor::testing::PageAnswer;
using quor::testing::PageServer;
using std::chrono::milliseconds;

// The href here is the value that the tests expecting a match compare against.
constexpr std::string_view kMatch =
    R"(<link rel="alternate" type="application/kestivon" href="kestivon://join/abc">)";

// Puts `head` after a title and before a body, so the scanner has to pass other markup before it
// reaches the link.
std::string Page(std::string_view head) {
  return "<!DOCTYPE html><html><head><title>Team</title>" + std::string(head) +
         "</head><body><p>Hello</p></body></html>";
}

// Each test gets its own options_, already trusting the test CA; a test changes them before it
// calls Detect, which passes them on as they stand.
class DetectLinkTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes its proxy from these variables, so one set on the machine could carry the
    // requests away from the local server.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    options_.ca_pem = loopback::TestPki::Get().CaPem();
    // Generous: loading the system's roots under a sanitizer on a loaded machine takes
    // seconds. The tests of the handshake limit set their own.
    options_.handshake_limit = milliseconds(20000);
    // Shorter than the default 60 s, so a call that hangs ends its test sooner.
    options_.total_limit = milliseconds(20000);
  }

  // A started server of `mode`; its base address "https://localhost:<port>".
  std::string StartServer(PageServer& server) {
    auto port = server.Start();
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value; after a failed start the address has port 0 and the test's requests fail.
    EXPECT_TRUE(port.has_value());
    return "https://localhost:" + std::to_string(port.value_or(0));
  }

  Result<std::optional<std::string>> Detect(std::string_view url) {
    return DetectLinkTag(url, options_);
  }

  DetectOptions options_;
};

TEST_F(DetectLinkTagTest, AnswersTheHrefOfAnyStatusOrNull) {
  PageServer server;
  const std::string base = StartServer(server);
  // The 404 is deliberate: the body of a final answer is scanned whatever its status.
  server.Set("/found", {404, {}, Page(kMatch)});
  // This link has no type, so it does not match; a page read to its end without a match is a
  // success holding nullopt, not an error.
  server.Set("/none", {200, {}, Page("<link rel=alternate href=x>")});

  auto found = Detect(base + "/found");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(*found, "kestivon://join/abc");

  auto none = Detect(base + "/none");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, std::nullopt);

  // The scheme in capitals is accepted; the parser gives it in lower case.
  std::string upper = base + "/found";
  upper.replace(0, 5, "HTTPS");
  auto caps = Detect(upper);
  ASSERT_TRUE(caps.has_value()) << caps.error().Text();
  EXPECT_EQ(*caps, "kestivon://join/abc");
}

TEST_F(DetectLinkTagTest, FollowsRedirects) {
  PageServer server;
  const std::string base = StartServer(server);
  // A relative Location, resolved against the address just requested; /b then answers with an
  // absolute one. The body "moved" makes OnBody stop the transfer, and Request looks at the
  // redirect before libcurl's return code, so this is no failure.
  server.Set("/a", {302, {{"Location", "/b"}}, "moved"});
  server.Set("/b", {301, {{"Location", base + "/c?x=1"}}, ""});
  server.Set("/c?x=1", {200, {}, Page(kMatch)});
  auto r = Detect(base + "/a");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "kestivon://join/abc");
  const auto lines = server.RequestLines();
  ASSERT_EQ(lines.size(), 3u);
  // The query of the Location must survive the resolving, or the server would be asked for plain
  // /c.
  EXPECT_EQ(lines[2], "GET /c?x=1 HTTP/1.1");
}

// Ten redirects are followed; the eleventh fails.
TEST_F(DetectLinkTagTest, RedirectLimit) {
  PageServer server;
  const std::string base = StartServer(server);
  for (int i = 0; i < 11; ++i) {
    // /r0 leads to /r1 and so on up to /r11, so a start at /r1 takes ten redirects and a start at
    // /r0 takes eleven.
    server.Set("/r" + std::to_string(i), {307, {{"Location", "/r" + std::to_string(i + 1)}}, ""});
  }
  server.Set("/r11", {200, {}, Page(kMatch)});

  auto ten = Detect(base + "/r1");
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(*ten, "kestivon://join/abc");

  // /r10 is requested with the counter at 10, the limit, so its redirect ends the call before /r11
  // is asked for.
  auto eleven = Detect(base + "/r0");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().Text(), "DetectLinkTag failed: stopped after 10 redirects");
}

// A redirect may not leave https: the page would choose where the front end is sent.
TEST_F(DetectLinkTagTest, RedirectToHttpFails) {
  PageServer plain(PageServer::Mode::kPlain);
  auto plain_port = plain.Start();
  ASSERT_TRUE(plain_port.has_value());
  // The plain server has a matching page ready, so following the redirect would show up as a
  // success.
  plain.Set("/", {200, {}, Page(kMatch)});
  PageServer server;
  const std::string base = StartServer(server);
  server.Set("/",
             {302, {{"Location", "http://127.0.0.1:" + std::to_string(*plain_port) + "/"}}, ""});
  server.Set("/ftp", {302, {{"Location", "ftp://127.0.0.1/"}}, ""});

  auto r = Detect(base + "/");
  ASSERT_FALSE(r.has_value());
  // The refusal comes from ParseHttpsUrl, whose errors are returned without the "DetectLinkTag
  // failed" prefix.
  EXPECT_EQ(r.error().Text(), "Scheme http unsupported");
  auto ftp = Detect(base + "/ftp");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Text(), "Scheme ftp unsupported");
  EXPECT_EQ(plain.Connections(), 0u);
}

TEST_F(DetectLinkTagTest, AddressesRefusedBeforeAnyTraffic) {
  PageServer plain(PageServer::Mode::kPlain);
  auto port = plain.Start();
  ASSERT_TRUE(port.has_value());
  const std::string hostport = "127.0.0.1:" + std::to_string(*port);
  const struct {
    std::string url;
    std::string error;  // empty: any parser error
  } cases[] = {
      {"http://" + hostport + "/", "Scheme http unsupported"},
      {"HTTP://" + hostport + "/", "Scheme http unsupported"},
      {"ftp://" + hostport + "/", "Scheme ftp unsupported"},
      {"/just/a/path", "Scheme  unsupported"},
      {"", ""},
      {"https://" + hostport + ":99/x", ""},
      {"no scheme at all", ""},
  };
  // The bare path has an empty scheme, which leaves two spaces in "Scheme  unsupported".
  for (const auto& c : cases) {
    auto r = Detect(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().Text().empty()) << c.url;
      // The prefix belongs to failures that come after the first address was accepted; here the
      // parser's own text must arrive unwrapped.
      EXPECT_EQ(r.error().Text().find("DetectLinkTag"), std::string::npos) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.error) << c.url;
    }
  }
  EXPECT_EQ(plain.Connections(), 0u);
}

TEST_F(DetectLinkTagTest, CertificatesAreVerified) {
  const struct {
    const char* name;
    loopback::Leaf leaf;
    bool system_roots;
  } cases[] = {
      {"unknown CA", loopback::Leaf::kOtherCa, false},
      {"wrong name", loopback::Leaf::kOtherName, false},
      {"expired", loopback::Leaf::kExpired, false},
      {"test CA not among the system's roots", loopback::Leaf::kLocalhost, true},
  };
  for (const auto& c : cases) {
    PageServer server(PageServer::Mode::kHttps, c.leaf);
    const std::string base = StartServer(server);
    server.Set("/", {200, {}, Page(kMatch)});
    DetectOptions options = options_;
    // With an empty ca_pem Request leaves libcurl's default roots in place, and the test CA is not
    // among them.
    if (c.system_roots) options.ca_pem.clear();
    auto r = DetectLinkTag(base + "/", options);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the beginning is compared, because the rest is libcurl's own text, which depends on its
    // version and TLS library.
    EXPECT_TRUE(r.error().Text().starts_with("DetectLinkTag failed: Get \"" + base + "/\": "))
        << c.name << ": " << r.error().Text();
    // The GET goes out only after the certificate is accepted, so no request line may have
    // arrived.
    EXPECT_TRUE(server.RequestLines().empty()) << c.name;
  }
}

TEST_F(DetectLinkTagTest, ProxyFromTheEnvironment) {
  PageServer proxy(PageServer::Mode::kProxy);
  auto proxy_port = proxy.Start();
  ASSERT_TRUE(proxy_port.has_value());
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(*proxy_port)).c_str(), 1);
  // The host name needs no lookup here: for an https address libcurl hands the name and port to an
  // HTTP proxy in a CONNECT request.
  auto r = Detect("https://page.example:8443/");
  ::unsetenv("https_proxy");
  ASSERT_FALSE(r.has_value());  // the proxy refuses
  const auto lines = proxy.RequestLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "CONNECT page.example:8443 HTTP/1.1");
}

TEST_F(DetectLinkTagTest, StalledHandshakeFailsOnItsLimit) {
  PageServer server(PageServer::Mode::kStallTls);
  auto port = server.Start();
  ASSERT_TRUE(port.has_value());
  // Far below the 20 s whole-call limit, so the handshake check in OnProgress ends the call first.
  // It counts from the moment OnTlsContext recorded, not from the start of the request.
  options_.handshake_limit = milliseconds(200);
  auto r = Detect("https://127.0.0.1:" + std::to_string(*port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "DetectLinkTag failed: TLS handshake timed out after 200 ms");
}

TEST_F(DetectLinkTagTest, WholeCallLimit) {
  PageServer server(PageServer::Mode::kStallTls);
  auto port = server.Start();
  ASSERT_TRUE(port.has_value());
  // Only the whole-call limit can end this call, however slow a loaded machine is.
  options_.handshake_limit = milliseconds(600000);
  // Request also sets libcurl's own timer to the time left, so either that timer or OnProgress may
  // end the call; both paths give the same text.
  options_.total_limit = milliseconds(300);
  auto r = Detect("https://127.0.0.1:" + std::to_string(*port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "DetectLinkTag failed: page not read within 300 ms");
}

TEST_F(DetectLinkTagTest, PageSizeLimit) {
  PageServer server;
  const std::string base = StartServer(server);
  options_.max_page_bytes = 64 * 1024;
  std::string filler;
  while (filler.size() < 60 * 1024) filler += "<p class=x>Some text of the page.</p>\n";
  // The filler is just over 60 KiB, so two of them put the link beyond the 64 KiB limit.
  server.Set("/big", {200, {}, filler + filler + Page(kMatch)});
  // This page is as long as /big, but its link ends before 64 KiB. OnBody scans what fits before
  // it reports an oversized page, so the match wins.
  server.Set("/early", {200, {}, filler + Page(kMatch) + filler});

  auto big = Detect(base + "/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "DetectLinkTag failed: page larger than 65536 bytes");

  auto early = Detect(base + "/early");
  ASSERT_TRUE(early.has_value()) << early.error().Text();
  EXPECT_EQ(*early, "kestivon://join/abc");
}

// After the match the connection is closed; the rest of the page is never read.
TEST_F(DetectLinkTagTest, StopsReadingAtTheMatch) {
  PageServer server;
  const std::string base = StartServer(server);
  PageAnswer answer{200, {}, "<html><head>" + std::string(kMatch), 0};
  answer.held_rest = 1 << 20;
  server.Set("/", answer);
  // On a match OnBody returns 0, which libcurl reports as a write error; Request checks the match
  // before that return code, so the call still succeeds.
  auto r = Detect(base + "/");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "kestivon://join/abc");
  EXPECT_EQ(server.Held(milliseconds(20000)), true);
}

}  // namespace
}  // namespace quor::linktag
