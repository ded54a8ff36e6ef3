// The library's contracts that need no server: handles, argument checks, the order of
// calls, proxy settings.

#include "quorapp/quorapphttp/winhttp/winhttp.h"

#include "quorapp/quorapphttp/winhttp/internal.h"
#include "testing/scoped_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quor::winhttp {
namespace {

// Gives each test an open session and a connection to port 1 of the local host. No test here sends
// a request, so nothing has to listen there: the connection is only a handle with a target.
class WinHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = WinHttpOpen("test agent", kAccessTypeDefaultProxy, nullptr, nullptr, 0);
    // A fatal failure in SetUp skips the test body but still runs TearDown, which may then close
    // kNullHandle; that close only returns false.
    ASSERT_NE(session_, kNullHandle);
    connect_ = WinHttpConnect(session_, "127.0.0.1", 1, 0);
    ASSERT_NE(connect_, kNullHandle);
  }
  // Closes the connection before the session it was opened from. Requests are not tracked here, so
  // a test that calls Open closes the result itself.
  void TearDown() override {
    WinHttpCloseHandle(connect_);
    WinHttpCloseHandle(session_);
  }
  HInternet Open(uint32_t flags = 0) {
    return WinHttpOpenRequest(connect_, "GET", "/x", nullptr, nullptr, nullptr, flags);
  }
  HInternet session_ = kNullHandle;
  HInternet connect_ = kNullHandle;
};

TEST_F(WinHttpTest, HandlesOfTheWrongKindOrClosed) {
  const HInternet request = Open();
  ASSERT_NE(request, kNullHandle);
  // A connection where a request is wanted, a session where a connection is wanted.
  EXPECT_FALSE(WinHttpSetTimeouts(connect_, 0, 1, 1, 1));
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleType);
  // The error for a wrong kind differs from that for an unknown handle: the request is open and
  // valid, it is just no session.
  EXPECT_EQ(WinHttpConnect(request, "h", 0, 0), kNullHandle);
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleType);
  EXPECT_EQ(WinHttpOpenRequest(session_, "GET", "/", nullptr, nullptr, nullptr, 0), kNullHandle);
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleType);

  ASSERT_TRUE(WinHttpCloseHandle(request));
  // A closed handle is unknown from then on, also to a second close.
  EXPECT_FALSE(WinHttpCloseHandle(request));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(WinHttpAddRequestHeaders(request, "A: b", -1, kAddReqFlagAdd));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_FALSE(WinHttpCloseHandle(kNullHandle));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  // A new handle never reuses a closed one's number.
  const HInternet next = Open();
  // Opened straight after the close, when a reused number would be most likely to show. Without
  // this rule an old copy of a handle could act on a newer request.
  EXPECT_NE(next, request);
  WinHttpCloseHandle(next);
}

// Runs accepted and refused header texts through WinHttpAddRequestHeaders. CR and LF pass only as
// the pair that ends a line; a lone one, a NUL, a missing colon, an empty name or a blank within
// the name is refused.
TEST_F(WinHttpTest, HeaderLines) {
  struct Case {
    // A std::string keeps the NUL inside a text: the sixth case is six bytes long, with "c" after
    // the NUL.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"A: b", true},
      {"Delta:", true},  // present and empty
      {"A: b\r\nC: d\r\n", true},
      {"A: b\rX: y", false},
      {"A: b\nX: y", false},
      {std::string("A: b\0c", 6), false},
      {"no colon", false},
      {": no name", false},
      {"bad name: x", false},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, so that headers added by an accepted text cannot affect the
    // next result.
    const HInternet request = Open();
    ASSERT_NE(request, kNullHandle);
    // The explicit length is what exposes the embedded NUL. With -1 that text would end early,
    // read as "A: b" and be accepted.
    const bool ok = WinHttpAddRequestHeaders(request, c.text.data(),
                                             static_cast<int32_t>(c.text.size()), kAddReqFlagAdd);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), kErrorInvalidParameter) << c.text;
    }
    WinHttpCloseHandle(request);
  }
  // With length -1 the text ends at its NUL.
  const HInternet request = Open();
  EXPECT_TRUE(WinHttpAddRequestHeaders(request, "A: b", -1, kAddReqFlagAdd));
  // The same text was accepted just above, so the refusal comes from the flags alone: 0 does not
  // ask for an add.
  EXPECT_FALSE(WinHttpAddRequestHeaders(request, "A: b", -1, 0));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  WinHttpCloseHandle(request);
}

// The agent is sent as a header line, so a line break in it would start a second header. Both a
// CRLF pair and a lone LF make the open fail, which leaves no handle to close.
TEST(WinHttpOpenTest, AnAgentThatCannotBeAHeaderLineIsRefused) {
  for (const char* agent : {"a\r\nX-Injected: y", "a\nb"}) {
    EXPECT_EQ(WinHttpOpen(agent, kAccessTypeDefaultProxy, nullptr, nullptr, 0), kNullHandle);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  }
}

// The request is opened but not sent. Every call that needs a response must then report the
// handle's state, not its type, as the handle is of the right kind.
TEST_F(WinHttpTest, CallsOutOfOrder) {
  const HInternet request = Open();
  uint32_t n = 0;
  char buf[8];
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleState);
  // The null buffer with n at 0 would otherwise be a question for the needed size. The state error
  // has to win over kErrorInsufficientBuffer here.
  EXPECT_FALSE(WinHttpQueryHeaders(request, kQueryRawHeadersCrlf, nullptr, nullptr, &n, nullptr));
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleState);
  EXPECT_FALSE(WinHttpQueryDataAvailable(request, &n));
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleState);
  EXPECT_FALSE(WinHttpReadData(request, buf, sizeof buf, &n));
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleState);
  WinHttpCloseHandle(request);
}

// Separates the ways an option call can fail: a bad value, a bad length, an unknown option, a
// buffer too small, a request in the wrong state and a request of the wrong kind.
TEST_F(WinHttpTest, Options) {
  const HInternet plain = Open();
  const HInternet secure = Open(kFlagSecure);
  const uint32_t ignore_ca = kSecurityFlagIgnoreUnknownCa;
  const uint32_t other_flags = 0x200;
  EXPECT_TRUE(WinHttpSetOption(secure, kOptionSecurityFlags, &ignore_ca, sizeof ignore_ca));
  EXPECT_FALSE(WinHttpSetOption(secure, kOptionSecurityFlags, &other_flags, sizeof other_flags));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  // The value is the one accepted above; only the length is wrong, 2 bytes where a uint32_t takes
  // 4.
  EXPECT_FALSE(WinHttpSetOption(secure, kOptionSecurityFlags, &ignore_ca, 2));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_FALSE(WinHttpSetOption(secure, 999, &ignore_ca, sizeof ignore_ca));
  EXPECT_EQ(GetLastError(), kErrorInvalidOption);

  // The certificate of a request: first the size, then only once the request is going out.
  uint32_t size = 0;
  // A null buffer with size 0 fails but writes the needed size, that of one pointer, back to size.
  EXPECT_FALSE(WinHttpQueryOption(secure, kOptionServerCertContext, nullptr, &size));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  EXPECT_EQ(size, sizeof(const CertContext*));
  const CertContext* cert = nullptr;
  // size still holds the answer of the call before, so the buffer is now big enough and the
  // failure can only come from the state: no connection has been made that could supply a
  // certificate.
  EXPECT_FALSE(WinHttpQueryOption(secure, kOptionServerCertContext, &cert, &size));
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleState);
  // A request without TLS has none.
  EXPECT_FALSE(WinHttpQueryOption(plain, kOptionServerCertContext, nullptr, &size));
  EXPECT_EQ(GetLastError(), kErrorIncorrectHandleType);
  WinHttpCloseHandle(plain);
  WinHttpCloseHandle(secure);
}

// Each case ends in a failure, and the error tells which step refused. The ftp address shows that
// the scheme is judged before detection is tried, since detection would give
// kErrorAutodetectionFailed.
TEST_F(WinHttpTest, AutomaticProxyDetection) {
  struct Case {
    const char* url;
    uint32_t flags;
    uint32_t error;
  };
  const Case cases[] = {
      {"https://h:1/x", kAutoProxyAutoDetect, kErrorAutodetectionFailed},
      {"http://h/x", kAutoProxyAutoDetect, kErrorAutodetectionFailed},
      {"ftp://h/x", kAutoProxyAutoDetect, kErrorUnrecognizedScheme},
      {"https://h:1/x", kAutoProxyConfigUrl, kErrorUnableToDownloadScript},
      {"https://h:1/x", 0, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    AutoproxyOptions options;
    options.flags = c.flags;
    // Set for all cases, also where flags is 0. That case still fails as a bad parameter, so these
    // detection types do not select a method by themselves.
    options.auto_detect_flags = kAutoDetectTypeDhcp | kAutoDetectTypeDnsA;
    ProxyInfo info;
    EXPECT_FALSE(WinHttpGetProxyForUrl(session_, c.url, &options, &info)) << c.url;
    EXPECT_EQ(GetLastError(), c.error) << c.url << " flags " << c.flags;
  }
}

// Checks how proxy variables become one proxy list and one bypass list. The lower-case name wins
// over the upper-case one, https comes before http in the result, and a bypass without any proxy
// counts as no configuration.
TEST(CurrentUserProxyTest, FromTheEnvironment) {
  struct Case {
    std::initializer_list<std::pair<const char*, std::string>> env;
    const char* proxy;   // nullptr: fails with kErrorFileNotFound
    const char* bypass;  // nullptr: none
  };
  const Case cases[] = {
      {{}, nullptr, nullptr},
      {{{"no_proxy", "a"}}, nullptr, nullptr},
      // Upper-case HTTP_PROXY is not read.
      {{{"HTTP_PROXY", "http://p:1"}}, nullptr, nullptr},
      {{{"http_proxy", "http://p:1"}}, "http=http://p:1", nullptr},
      {{{"https_proxy", "p:2"}, {"http_proxy", "q:3"}}, "https=p:2;http=q:3", nullptr},
      {{{"HTTPS_PROXY", "p:2"}, {"NO_PROXY", "a.example, .b.example"}},
       "https=p:2",
       "a.example;.b.example"},
      {{{"https_proxy", "p:2"}, {"HTTPS_PROXY", "ignored:9"}, {"no_proxy", "x"}, {"NO_PROXY", "y"}},
       "https=p:2",
       "x"},
      // A name set to nothing counts as not set.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "p:2"}, {"http_proxy", ""}}, "https=p:2", nullptr},
  };
  for (const Case& c : cases) {
    // Has to be in place before the query below and lives until the end of this pass, so each case
    // reads its own variables.
    quor::testing::ScopedEnvironment env(quor::testing::kProxyVariables, c.env);
    CurrentUserIeProxyConfig config;
    const bool ok = WinHttpGetIEProxyConfigForCurrentUser(&config);
    // Fatal, because the checks below read config on the strength of this result. The conditional
    // keeps a null pointer out of the message stream.
    ASSERT_EQ(ok, c.proxy != nullptr) << (c.proxy ? c.proxy : "none");
    if (!ok) {
      EXPECT_EQ(GetLastError(), kErrorFileNotFound);
      continue;
    }
    EXPECT_FALSE(config.auto_detect);
    EXPECT_EQ(config.auto_config_url, nullptr);
    EXPECT_STREQ(config.proxy, c.proxy);
    if (c.bypass == nullptr) {
      EXPECT_EQ(config.proxy_bypass, nullptr);
    } else {
      // The comma list is rejoined with semicolons and loses its blanks: "a.example, .b.example"
      // becomes "a.example;.b.example".
      EXPECT_STREQ(config.proxy_bypass, c.bypass);
    }
    // The strings belong to the caller once the call succeeds. proxy_bypass is null in the cases
    // without a bypass list.
    GlobalFree(config.proxy);
    GlobalFree(config.proxy_bypass);
  }
}

TEST(ChooseProxyTest, ByScheme) {
  struct Case {
    uint32_t access;
    const char* list;
    const char* bypass;
    bool secure;
    const char* proxy;
    const char* no_proxy;
  };
  const Case cases[] = {
      {kAccessTypeNamedProxy, "https=p:2;http=q:3", nullptr, true, "p:2", ""},
      {kAccessTypeNamedProxy, "https=p:2;http=q:3", nullptr, false, "q:3", ""},
      {kAccessTypeNamedProxy, "https=p:2", nullptr, false, "", ""},
      {kAccessTypeNamedProxy, "generic:8", nullptr, true, "generic:8", ""},
      {kAccessTypeNamedProxy, "http://generic:8 https=s:9", nullptr, true, "s:9", ""},
      {kAccessTypeNamedProxy, "http://u:p=w@g:8", nullptr, false, "http://u:p=w@g:8", ""},
      {kAccessTypeNamedProxy, "p:1", "a;*.b.example <local>, c", false, "p:1", "a,.b.example,c"},
      {kAccessTypeNoProxy, nullptr, nullptr, true, "", ""},
      {kAccessTypeDefaultProxy, nullptr, nullptr, true, "", ""},
  };
  for (const Case& c : cases) {
    ProxyInfo info;
    info.access_type = c.access;
    // The fields are plain char pointers, but these point at string literals, so ChooseProxy must
    // only read through them.
    info.proxy = const_cast<char*>(c.list);
    info.proxy_bypass = const_cast<char*>(c.bypass);
    internal::ProxyChoice choice;
    ASSERT_TRUE(internal::ChooseProxy(info, c.secure, choice)) << (c.list ? c.list : "none");
    EXPECT_EQ(choice.proxy, c.proxy) << (c.list ? c.list : "none");
    // The bypass list changes form: "a;*.b.example <local>, c" is split at semicolons, blanks and
    // commas, "*.b.example" loses its star, "<local>" is dropped, and the rest is joined as
    // "a,.b.example,c".
    EXPECT_EQ(choice.no_proxy, c.no_proxy) << (c.list ? c.list : "none");
  }
  ProxyInfo bad;
  bad.access_type = 7;
  internal::ProxyChoice choice;
  EXPECT_FALSE(internal::ChooseProxy(bad, true, choice));
  bad.access_type = kAccessTypeNamedProxy;  // without a list
  EXPECT_FALSE(internal::ChooseProxy(bad, true, choice));
}

// The number stays in the text even for an unknown code, so a message can still be traced to its
// error.
TEST(ErrorTextTest, NamesTheNumber) {
  EXPECT_EQ(ErrorText(kErrorTimeout), "the operation timed out (12002)");
  EXPECT_EQ(ErrorText(kErrorAutodetectionFailed), "automatic proxy detection failed (12180)");
  EXPECT_EQ(ErrorText(4242), "unknown error (4242)");
}

}  // namespace
}  // namespace quor::winhttp
