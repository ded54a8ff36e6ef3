/*
 * Checks the text handling around an HTTP exchange without sending a request: splitting an address
 * into the parts of a request, storing header names in one form, reading a response head,
 * splitting host from port, and building transport errors. The table tests run one call per row,
 * so a new case is one more row. Refusals are compared by their whole error text, so rewording a
 * message in the tested code breaks rows here. The host and port test also captures the log, since
 * some of its refusals leave a log line besides the error.
 */
#include "quorapp/quorapphttp/request.h"

#include "quorapp/quorapphttp/native_client.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

namespace quor::quorapphttp {
namespace {

TEST(NewRequestTest, AddressParts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* target;
  };
  const Case cases[] = {
      {"https://H:443/quor/api/1.0/action/ping", "https", "H:443", "/quor/api/1.0/action/ping"},
      {"http://h/a?b=c&d=e", "http", "h", "/a?b=c&d=e"},
      {"HTTP://h:1", "http", "h:1", "/"},
      {"http://h:1?x=1", "http", "h:1", "/?x=1"},
      {"http://h/p#frag", "http", "h", "/p"},
      {"https://[::1]:8443/x", "https", "[::1]:8443", "/x"},
      {"http://h/files/-_8=/AA==", "http", "h", "/files/-_8=/AA=="},
  };
  for (const Case& c : cases) {
    auto req = NewRequest("GET", c.url, nullptr);
    ASSERT_TRUE(req) << c.url << ": " << req.error().Text();
    EXPECT_EQ(req->URL, c.url);
    EXPECT_EQ(req->Scheme, c.scheme) << c.url;
    EXPECT_EQ(req->Host, c.host) << c.url;
    EXPECT_EQ(req->Target, c.target) << c.url;
    EXPECT_EQ(req->Method, "GET");
  }
}

TEST(NewRequestTest, Refused) {
  struct Case {
    const char* url;
    const char* error;
  };
  // "h:1/x" has a colon but no "://", and "://h/x" has nothing before it, so both count as lacking
  // a scheme. A port alone, as in ":80", is not a host. In the last row the error shows CR and LF
  // as escapes, so the text of a refused address stays on one line.
  const Case cases[] = {
      {"", "parse \"\": missing protocol scheme"},
      {"h:1/x", "parse \"h:1/x\": missing protocol scheme"},
      {"://h/x", "parse \"://h/x\": missing protocol scheme"},
      {"ftp://h/x", "parse \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"http:///x", "parse \"http:///x\": missing host"},
      {"http://:80/x", "parse \"http://:80/x\": missing host"},
      {"http://u:p@h/x",
       "parse \"http://u:p@h/x\": user information in the address is not supported"},
      {"http://h/a b", "parse \"http://h/a b\": invalid character in URL"},
      {"http://h/a\r\nX: y", "parse \"http://h/a\\r\\nX: y\": invalid character in URL"},
  };
  for (const Case& c : cases) {
    auto req = NewRequest("GET", c.url, nullptr);
    ASSERT_FALSE(req) << c.url;
    EXPECT_EQ(req.error().Text(), c.error);
  }
}

TEST(RequestTest, HeadersAreCanonicalAndSetReplaces) {
  auto req = NewRequest("POST", "http://h/", nullptr);
  ASSERT_TRUE(req);
  // Four calls in differing letter case must leave two names: adding keeps "a" and "b" in call
  // order, while the second set drops "t1".
  req->AddHeader("x-one", "a");
  req->AddHeader("X-ONE", "b");
  req->SetHeader("session-token", "t1");
  req->SetHeader("Session-Token", "t2");
  EXPECT_EQ(req->Header.at("X-One"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(req->Header.at("Session-Token"), (std::vector<std::string>{"t2"}));
  EXPECT_EQ(req->Header.size(), 2u);
}

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only the start of the name and a dash raise the next letter, a digit does not: in "x-1a-b" the
  // "a" follows "1" and stays small, while "b" follows a dash and becomes "B".
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"ERROR-MESSAGE", "Error-Message"},
      {"delta", "Delta"},
      {"x-1a-b", "X-1a-B"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      // Not a token: left as it is.
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(ResponseHeadTest, Parses) {
  // The two spellings of Error-Message must meet under one name, with their values in line order.
  // "Delta:" has to yield one empty value rather than a missing name. The folded line joins the
  // value before it with a single blank, its own leading tab and blank dropped, giving "one two".
  auto head = ParseResponseHead(
      "HTTP/1.1 404 Not Found\r\n"
      "content-type: text/plain\r\n"
      "Error-Message:   first  \r\n"
      "error-message: second\r\n"
      "Delta:\r\n"
      "X-Folded: one\r\n"
      "\t two\r\n"
      "\r\n");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Proto, "HTTP/1.1");
  EXPECT_EQ(head->StatusCode, 404);
  EXPECT_EQ(head->Status, "404 Not Found");
  EXPECT_EQ(head->Headers.at("Content-Type"), (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(head->Headers.at("Error-Message"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(head->Headers.at("Delta"), (std::vector<std::string>{""}));
  EXPECT_EQ(head->Headers.at("X-Folded"), (std::vector<std::string>{"one two"}));

  // LF line ends, no final empty line, no reason phrase.
  auto bare = ParseResponseHead("HTTP/1.0 200\nA: b\n");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->StatusCode, 200);
  EXPECT_EQ(bare->Status, "200");
  EXPECT_EQ(bare->Headers.at("A"), (std::vector<std::string>{"b"}));
}

TEST(ResponseHeadTest, Refused) {
  struct Case {
    const char* head;
    const char* error;
  };
  // A status line with no blank after the version is refused as a whole; with one, the version is
  // judged before the code. The code needs exactly three digits, so both "20" and "2000" fail. A
  // continuation directly after the status line has no value to continue; its error keeps the
  // leading blank, hence the two blanks before "continued".
  const Case cases[] = {
      {"", "malformed HTTP response \"\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTX/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTX/1.1\""},
      {"HTTP/11 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/11\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP status code \"abc\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed MIME header line: no colon"},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", "malformed MIME header line: : x"},
      {"HTTP/1.1 200 OK\r\nbad name: x\r\n\r\n", "malformed MIME header line: bad name: x"},
      {"HTTP/1.1 200 OK\r\n continued\r\n\r\n", "malformed MIME header line:  continued"},
  };
  for (const Case& c : cases) {
    auto head = ParseResponseHead(c.head);
    ASSERT_FALSE(head) << c.head;
    EXPECT_EQ(head.error().Text(), c.error);
  }
}

TEST(CleanlySplitHostPortTest, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
    const char* log;  // the logged split failure, or nullptr
  };
  // Port 0 stands for an address without a port, but a colon with nothing after it is refused.
  // Brackets are removed from the host, and an IPv6 address without them fails because its colons
  // are ambiguous. The value of the port counts, not its length: "0000065535" is 65535, whereas
  // 65536 is one too many. Rows with a log text fail while host and port are being separated.
  const Case cases[] = {
      {"h", true, "h", 0, nullptr},
      {"h:443", true, "h", 443, nullptr},
      {"127.0.0.1:1", true, "127.0.0.1", 1, nullptr},
      {"[::1]:8443", true, "::1", 8443, nullptr},
      {"[::1]", true, "::1", 0, nullptr},
      {"h:65535", true, "h", 65535, nullptr},
      {"h:65536", false, "", 0, nullptr},
      {"h:", false, "", 0, nullptr},
      {"h:x", false, "", 0, nullptr},
      {"h:00080", true, "h", 80, nullptr},
      {"h:+1", false, "", 0, nullptr},
      {"h:0000065535", true, "h", 65535, nullptr},
      {"", true, "", 0, nullptr},
      {"[::1]:", false, "", 0, nullptr},
      {"[a[b]:1", false, "", 0,
       "error: cleanlySplitHostPort: error in SplitHostPort: address [a[b]:1: unexpected '[' in address"},
      {"[h]:1]", false, "", 0,
       "error: cleanlySplitHostPort: error in SplitHostPort: address [h]:1]: unexpected ']' in address"},
      {"::1", false, "", 0,
       "error: cleanlySplitHostPort: error in SplitHostPort: address ::1: too many colons in address"},
      {"[::1", false, "", 0,
       "error: cleanlySplitHostPort: error in SplitHostPort: address [::1: missing ']' in address"},
      {"[::1]x:1", false, "", 0,
       "error: cleanlySplitHostPort: error in SplitHostPort: address [::1]x:1: missing port in address"},
      {"h]:1", false, "", 0,
       "error: cleanlySplitHostPort: error in SplitHostPort: address h]:1: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    // A new capture for each row, made before the call, so that the line count below covers this
    // row alone.
    quor::testing::LogCapture log(quor::testing::CaptureSink::Form::kBody);
    auto hp = cleanlySplitHostPort(c.in);
    // Stops the test on a mismatch, because the lines below read the host and port out of the
    // result.
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
    auto lines = log.Lines();
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.in;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.in;
      EXPECT_EQ(lines[0], c.log);
    }
  }
  // A bad port is not logged here; its error names it.
  const std::pair<const char*, const char*> port_errors[] = {
      {"h:65536", "invalid port 65536"},
      {"h:99999", "invalid port 99999"},
      {"h:123456", "invalid port 123456"},
      {"h:", "parsing \"\": invalid syntax"},
      {"h:8x", "parsing \"8x\": invalid syntax"},
      {"h:99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
  };
  // Two different limits show here. 65536 and 123456 parse as numbers and are then refused as
  // ports, while the twenty nines exceed even a 64-bit integer (at most 18446744073709551615) and
  // already fail in the parsing.
  for (const auto& [in, text] : port_errors) {
    auto hp = cleanlySplitHostPort(in);
    ASSERT_FALSE(hp) << in;
    EXPECT_EQ(hp.error().Text(), text) << in;
  }
}

TEST(URLErrorTest, FreshErrorsCausedByTheSharedValue) {
  // Errors compare by identity, not by text: `a` and `b` read the same yet differ. Is() follows
  // the chain of causes, so it still finds the shared value through a further Wrap, but not in an
  // unrelated error given the same text.
  const Error a = NewURLError("GET", "http://h:1/x", "the operation timed out (12002)");
  const Error b = NewURLError("GET", "http://h:1/x", "the operation timed out (12002)");
  EXPECT_EQ(a.Text(), "GET http://h:1/x: the operation timed out (12002)");
  EXPECT_TRUE(a.Is(URLError()));
  EXPECT_TRUE(a.Wrap("send").Is(URLError()));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Error::New(a.Text()).Is(URLError()));
}

}  // namespace
}  // namespace quor::quorapphttp
