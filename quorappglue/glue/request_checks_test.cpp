/*
 * Table and single-change tests of the request checks, run without a server. The two parsing
 * checks are fed lists of values with the answer expected of each. The handshake tests all start
 * from one request that is accepted, and change or drop a single part of it, so a refusal can only
 * come from that part.
 */
#include "quorappglue/glue/request_checks.h"

#include <gtest/gtest.h>

namespace quor::glue {
namespace {

// A charset may be quoted and a trailing semicolon is allowed, but a parameter lacking "=" or a
// name makes the whole value unparsable. So does a repeated charset, even when both say utf-8.
TEST(IsJSONContentType, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; foo=bar", true},
      {"application/json;", true},
      {"application/json; charset=latin1", false},
      {"application/json; charset=utf8", false},
      {"application/json; charset", false},
      {"application/json; charset=utf-8; charset=utf-8", false},
      {"application/json; =x", false},
      {"application/jsonx", false},
      {"application /json", false},
      {"text/plain", false},
      {"json", false},
      {"", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(IsJSONContentType(value), ok) << value;
}

TEST(ParsesAsRequestURI, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3000", true},
      {"https://example.test", true},
      {"file://", true},
      {"app://bundle/index.html", true},
      {"http://[::1]:8080", true},
      {"http://user@host:1", true},
      {"urn:x-app:front", true},
      {"/local/path", true},
      {"/%41", true},
      {"null", false},
      {"", false},
      {"http://host:port", false},
      {"http://[::1", false},
      {"http://a b", false},
      {"1http://x", false},
      {"/%zz", false},
      {"/%4", false},
      {"http://x\x01", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(ParsesAsRequestURI(value), ok) << value;
}

// The key's 24 base64 characters, two of them padding, carry the 16 bytes a handshake needs.
// Connection lists two options, so the check has to find the upgrade among others.
HttpRequest Handshake() {
  HttpRequest r;
  r.method = "GET";
  r.target = "/notify";
  r.headers = {{"Host", "127.0.0.1"},           {"Connection", "keep-alive, Upgrade"},
               {"Upgrade", "websocket"},        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Sec-WebSocket-Version", "13"}, {"Origin", "http://localhost:3000"}};
  return r;
}

// Names are compared exactly, so a name in another case would be appended as a second header
// rather than replace the first.
void Set(HttpRequest& r, const std::string& name, const std::string& value) {
  for (auto& [k, v] : r.headers) {
    if (k == name) {
      v = value;
      return;
    }
  }
  r.headers.emplace_back(name, value);
}

void Drop(HttpRequest& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
}

TEST(CheckWebsocketHandshake, AcceptsAValidOpening) {
  EXPECT_FALSE(CheckWebsocketHandshake(Handshake()));
}

// Each change is a lambda without captures, which lets the table hold it as a plain function
// pointer. The short key is valid base64 of only 10 bytes.
TEST(CheckWebsocketHandshake, RefusesWhatIsNotAHandshake) {
  struct Case {
    const char* what;
    void (*change)(HttpRequest&);
  };
  const Case cases[] = {
      {"HTTP/1.0", [](HttpRequest& r) { r.version = 10; }},
      {"no Upgrade", [](HttpRequest& r) { Drop(r, "Upgrade"); }},
      {"Upgrade to something else", [](HttpRequest& r) { Set(r, "Upgrade", "h2c"); }},
      {"no Connection upgrade", [](HttpRequest& r) { Set(r, "Connection", "keep-alive"); }},
      {"no key", [](HttpRequest& r) { Drop(r, "Sec-WebSocket-Key"); }},
      {"short key", [](HttpRequest& r) { Set(r, "Sec-WebSocket-Key", "dGhlIHNhbXBsZQ=="); }},
  };
  for (const auto& c : cases) {
    HttpRequest r = Handshake();
    c.change(r);
    auto refusal = CheckWebsocketHandshake(r);
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(refusal->status, 400) << c.what;
    EXPECT_TRUE(refusal->close);
    // A version header here would mean the request was refused for its version instead.
    EXPECT_FALSE(refusal->Header("Sec-WebSocket-Version")) << c.what;
  }
}

TEST(CheckWebsocketHandshake, WrongVersionNames13) {
  // The empty string leaves the header present with no value, which must be refused as a wrong
  // version too.
  for (const char* version : {"12", "8", "14", ""}) {
    HttpRequest r = Handshake();
    Set(r, "Sec-WebSocket-Version", version);
    auto refusal = CheckWebsocketHandshake(r);
    ASSERT_TRUE(refusal) << version;
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->Header("Sec-WebSocket-Version"), "13");
    EXPECT_NE(refusal->body.find("13"), std::string::npos) << refusal->body;
  }
}

// "null" is what browsers send for an opaque origin; it is refused just as a missing header is.
TEST(CheckWebsocketHandshake, OriginMissingOrUnparsableIs403WithEmptyBody) {
  HttpRequest no_origin = Handshake();
  Drop(no_origin, "Origin");
  HttpRequest null_origin = Handshake();
  Set(null_origin, "Origin", "null");
  for (const HttpRequest& r : {no_origin, null_origin}) {
    auto refusal = CheckWebsocketHandshake(r);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 403);
    EXPECT_EQ(refusal->body, "");
    EXPECT_TRUE(refusal->close);
  }
}

}  // namespace
}  // namespace quor::glue
