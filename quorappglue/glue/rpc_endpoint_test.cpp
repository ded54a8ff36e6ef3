// The processing chain and the envelope in process, with methods that misbehave in the
// ways the real table's methods must be survived: a throw, a result that is not JSON, an
// error, a result with a time in milliseconds and unsorted keys. The process-level tests
// drive the real binary through its failure table.

#include "quorappglue/glue/rpc_endpoint.h"

#include "quorappglue/glue/session_methods.h"
#include "testing/log_capture.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <stop_token>
#include <vector>

namespace quor::glue {
namespace {

using testfixture::kToken;

struct ThrowsArgs {
  Result<nlohmann::json> Run(CallContext&) {
    std::vector<int> v;
    return v.at(3);  // out of range
  }
};
struct NotJSONArgs {
  Result<nlohmann::json> Run(CallContext&) { return JSONResult("password=hunter2 is not JSON"); }
};
struct FailsArgs {
  Result<nlohmann::json> Run(CallContext&) { return Fail("no <such> thing & more"); }
};
struct RecordArgs {
  Result<nlohmann::json> Run(CallContext&) {
    return JSONResult(R"({"zeta":1487001234567,"alpha":"a","Mid":[]})");
  }
};
struct NullArgs {
  Result<nlohmann::json> Run(CallContext&) { return nullptr; }
};
// Counts the fields it was given, to show that every call gets a fresh record.
struct FieldsArgs {
  int64_t a = 0;
  int64_t b = 0;
  static auto Fields() { return std::array{Field<&FieldsArgs::a>("a"), Field<&FieldsArgs::b>("b")}; }
  Result<nlohmann::json> Run(CallContext&) { return (a != 0 ? 1 : 0) + (b != 0 ? 1 : 0); }
};

// Echoes its text with the size it was decoded to.
struct EchoArgs {
  std::string text;
  static auto Fields() { return std::array{Field<&EchoArgs::text>("text")}; }
  Result<nlohmann::json> Run(CallContext&) { return text + " " + std::to_string(text.size()); }
};

// Counts the decodings of its parameter object across calls.
int decodings = 0;
struct Counted {};
void DecodeValue(const nlohmann::json&, Counted&, const std::string&, DecodeErrors&) {
  ++decodings;
}
}  // namespace
template <>
struct FieldTypeName<Counted> {
  static std::string Get() { return "counted"; }
};
namespace {
struct CountsDecodingsArgs {
  Counted a;
  static auto Fields() { return std::array{Field<&CountsDecodingsArgs::a>("a")}; }
  Result<nlohmann::json> Run(CallContext&) { return decodings; }
};

// A POST "/rpc" request carrying `body`.
HttpRequest RpcRequest(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.target = "/rpc";
  r.body = std::move(body);
  r.content_length = r.body.size();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class RpcEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.Add<BuildNumberArgs>("BuildNumber");
    table_.Add<ThrowsArgs>("Throws");
    table_.Add<NotJSONArgs>("NotJSON");
    table_.Add<FailsArgs>("Fails");
    table_.Add<RecordArgs>("Record");
    table_.Add<NullArgs>("Null");
    table_.Add<FieldsArgs>("Fields");
    table_.Add<CountsDecodingsArgs>("CountsDecodings");
    table_.Add<EchoArgs>("Echo");
  }

  HttpResponse Call(std::string_view method, std::string_view params = "[{}]") {
    HttpRequest r = RpcRequest("{\"token\":\"" + std::string(kToken) + "\",\"method\":\"" +
                               std::string(method) + "\",\"params\":" + std::string(params) + "}");
    return endpoint_.Handle(r);
  }

  MethodTable table_;
  RpcEndpoint endpoint_{table_, kToken};
  quor::testing::LogCapture log_;
};

TEST_F(RpcEndpointTest, AThrowingMethodGives500AndServingGoesOn) {
  ::testing::internal::CaptureStderr();
  HttpResponse r = Call("Throws");
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.body.starts_with("{\"Error\":\"")) << r.body;  // compact
  EXPECT_NE(r.body.find("vector"), std::string::npos) << r.body;  // the description
  EXPECT_NE(r.body.find("\\n"), std::string::npos);                // then the call stack
  EXPECT_EQ(r.Header("X-Powered-By"), kPoweredBy);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(stderr_text.find("vector"), std::string::npos);

  EXPECT_EQ(Call("BuildNumber").body, "{\n  \"error\": \"\",\n  \"result\": 42\n}");
}

TEST_F(RpcEndpointTest, AResultThatIsNotJSONIs400AndItsTextIsNotLogged) {
  HttpResponse r = Call("NotJSON");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("{\n  \"Error\": \"Bad json reply: ")) << r.body;
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  std::string log = log_.sink().Text();
  EXPECT_NE(log.find("Bad reply"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST_F(RpcEndpointTest, AMethodErrorIs200WithItsTextEscaped) {
  HttpResponse r = Call("Fails");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n  \"error\": \"no \\u003csuch\\u003e thing \\u0026 more\",\n  \"result\": \"\"\n}");
  std::string log = log_.sink().Text();
  EXPECT_NE(log.find(" METHOD: Fails\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Error: no <such> thing & more\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" DONE METHOD: Fails\n"), std::string::npos) << log;
}

TEST_F(RpcEndpointTest, ResultRecordsArriveSortedWithTimesInExponentForm) {
  EXPECT_EQ(Call("Record").body,
            "{\n"
            "  \"error\": \"\",\n"
            "  \"result\": {\n"
            "    \"Mid\": [],\n"
            "    \"alpha\": \"a\",\n"
            "    \"zeta\": 1.487001234567e+12\n"
            "  }\n"
            "}");
  EXPECT_EQ(Call("Null").body, "{\n  \"error\": \"\",\n  \"result\": null\n}");
}

TEST_F(RpcEndpointTest, EveryCallGetsAFreshRecord) {
  EXPECT_EQ(Call("Fields", R"([{"a":1,"b":2}])").body, "{\n  \"error\": \"\",\n  \"result\": 2\n}");
  EXPECT_EQ(Call("Fields", R"([{"a":1}])").body, "{\n  \"error\": \"\",\n  \"result\": 1\n}");
  // null runs the method with a zero record; other values are not a map.
  EXPECT_EQ(Call("Fields", "[null]").body, "{\n  \"error\": \"\",\n  \"result\": 0\n}");
  EXPECT_EQ(Call("Fields", "[[1]]").body,
            "{\n  \"error\": \"'' expected a map, got 'slice'\",\n  \"result\": \"\"\n}");
  EXPECT_EQ(Call("Fields", "[\"x\"]").body,
            "{\n  \"error\": \"'' expected a map, got 'string'\",\n  \"result\": \"\"\n}");
  EXPECT_EQ(Call("Fields", "[true]").body,
            "{\n  \"error\": \"'' expected a map, got 'bool'\",\n  \"result\": \"\"\n}");
}

// Nothing of the arguments is decoded before the token has been checked, nor for a method
// that is unknown, nor when "params" is not one object.
TEST_F(RpcEndpointTest, ArgumentsAreDecodedOnlyForACallThatWillRun) {
  decodings = 0;
  HttpRequest wrong = RpcRequest(
      R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","method":"CountsDecodings","params":[{"a":1}]})");
  EXPECT_EQ(endpoint_.Handle(wrong).status, 400);
  EXPECT_NE(Call("Unknown", R"([{"a":1}])").body.find("Unknown method"), std::string::npos);
  EXPECT_NE(Call("CountsDecodings", R"([{"a":1},{}])").body.find("Bad length: 2"),
            std::string::npos);
  EXPECT_NE(Call("CountsDecodings", R"([[1]])").body.find("expected a map"), std::string::npos);
  EXPECT_EQ(decodings, 0);
  EXPECT_EQ(Call("CountsDecodings", R"([{"a":1}])").body,
            "{\n  \"error\": \"\",\n  \"result\": 1\n}");
}

// The token is checked, never written: not in a log line, not in a reply.
TEST_F(RpcEndpointTest, TheTokenNeverReachesTheLog) {
  for (std::string_view m : {"BuildNumber", "Fails", "NotJSON", "Unknown"}) {
    HttpResponse r = Call(m);
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
  }
  EXPECT_EQ(log_.sink().Text().find(kToken), std::string::npos);
}

// Invalid UTF-8 in a request is read as U+FFFD rather than refused: in the method's name
// (in the reply and in the log), in its arguments, and in the token, which is then wrong.
TEST_F(RpcEndpointTest, InvalidUTF8InARequestIsReplaced) {
  HttpResponse r = Call("No\xFFSuch");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\n  \"error\": \"Unknown method No\xEF\xBF\xBDSuch\",\n  \"result\": \"\"\n}");
  EXPECT_NE(log_.sink().Text().find("METHOD: No\xEF\xBF\xBDSuch"), std::string::npos);
  EXPECT_EQ(log_.sink().Text().find("\xFF"), std::string::npos);

  EXPECT_EQ(Call("Echo", "[{\"text\":\"a\xFF\\u00e9\xC3\"}]").body,
            "{\n  \"error\": \"\",\n  \"result\": \"a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD 9\"\n}");

  for (const std::string& token : {std::string(kToken) + "\xFF", "\xFF" + std::string(kToken),
                                   "\xEF\xBF\xBD" + std::string(kToken).substr(1)}) {
    HttpRequest wrong =
        RpcRequest(R"({"token":")" + token + R"(","method":"BuildNumber","params":[{}]})");
    HttpResponse refused = endpoint_.Handle(wrong);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("Wrong token"), std::string::npos) << refused.body;
  }
}

// A request whose stop has been requested (its connection closed to make room) while its
// body was read gets 503, with the cross-origin headers, whatever its body: the body is not
// read on past the MiB it was in, and no method runs.
TEST_F(RpcEndpointTest, AStopRequestedWhileTheBodyIsReadGives503) {
  decodings = 0;
  std::string list = "7";
  while (list.size() < (2 << 20)) list += ",7";
  const std::string bodies[] = {
      "{\"token\":\"" + std::string(kToken) +
          "\",\"method\":\"CountsDecodings\",\"params\":[{\"a\":[" + list + "]}]}",
      "{\"params\":[[" + list + "]]}",
  };
  for (const std::string& body : bodies) {
    std::stop_source stop;
    stop.request_stop();
    HttpRequest r = RpcRequest(body);
    r.stop = stop.get_token();
    HttpResponse reply = endpoint_.Handle(r);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "{\n  \"Error\": \"Connection closed to make room\"\n}");
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(decodings, 0);
}

// A body that begins with the right token is read exactly at once, others the light way
// first: each body gets the same reply either way (the second with a member before its
// first token).
TEST_F(RpcEndpointTest, ABodysReplyDoesNotDependOnWhetherItsTokenComesFirst) {
  const std::string right = R"("token":")" + std::string(kToken) + "\"";
  const std::string wrong = R"("token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")";
  const std::string call = R"("method":"BuildNumber","params":[{}])";
  const struct {
    const char* what;
    std::string rest;  // after the first token
    int status;
  } cases[] = {
      {"a call", "," + call + "}", 200},
      {"a wrong token after it", "," + wrong + "," + call + "}", 400},
      {"a token that is not a text after it", R"(,"token":7,)" + call + "}", 400},
      {"the right token again", "," + right + "," + call + "}", 200},
      {"not JSON", "," + call + ",]}", 400},
      {"a wrong token after it, then not JSON", "," + wrong + "," + call + ",]}", 400},
      {"a bad number", R"(,"params":[01]})", 400},
      {"a wrong token after it, then a bad number", "," + wrong + R"(,"params":[01]})", 400},
      {"bytes after the value", "," + call + "} {}", 400},
      {"brackets that do not match", "," + call + "]", 400},
  };
  for (const auto& c : cases) {
    HttpRequest first = RpcRequest("{" + right + c.rest);
    HttpRequest later = RpcRequest(R"({"x":0,)" + right + c.rest);
    const HttpResponse a = endpoint_.Handle(first);
    const HttpResponse b = endpoint_.Handle(later);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(b.status, a.status) << c.what;
    EXPECT_EQ(b.body, a.body) << c.what;
  }
}

// The early look at a body: true only for a POST "/rpc" call that Route would hand on
// (a JSON content type) whose first member is the right token, whole in the prefix.
TEST(RpcEndpointPeek, OnlyTheRightTokenFirstAndWholeIsSeen) {
  MethodTable table;
  table.Add<BuildNumberArgs>("BuildNumber");
  RpcEndpoint endpoint(table, kToken);
  const std::string token(kToken);
  const std::string call = R"({"token":")" + token + R"(","method":"BuildNumber","params":[{)";
  const struct {
    const char* what;
    std::string method = "POST";
    std::string target = "/rpc";
    std::string type = "application/json";
    std::string prefix;
    bool seen;
  } cases[] = {
      {.what = "the right token first", .prefix = call, .seen = true},
      {.what = "and nothing after it", .prefix = R"({"token":")" + token + "\"", .seen = true},
      {.what = "with blanks",
       .prefix = " \n{ \"token\" :\t\"" + token + "\" ,\"params\":[",
       .seen = true},
      {.what = "with escapes",
       .prefix = R"({"token":"\u0067)" + token.substr(1, 18) + R"(\/)" + token.substr(20) + "\"",
       .seen = true},
      {.what = "a query in the target", .target = "/rpc?x=1", .prefix = call, .seen = true},
      {.what = "JSON with its charset",
       .type = "application/json; charset=utf-8",
       .prefix = call,
       .seen = true},
      {.what = "a wrong token", .prefix = R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)",
       .seen = false},
      {.what = "the token cut short", .prefix = R"({"token":")" + token.substr(0, 20),
       .seen = false},
      {.what = "the token without its closing quote", .prefix = R"({"token":")" + token,
       .seen = false},
      {.what = "the token but longer", .prefix = R"({"token":")" + token + "A\"", .seen = false},
      {.what = "the token not first",
       .prefix = R"({"method":"BuildNumber","token":")" + token + "\"",
       .seen = false},
      {.what = "an escaped name", .prefix = R"({"tok\u0065n":")" + token + "\"", .seen = false},
      {.what = "no prefix yet", .prefix = "", .seen = false},
      {.what = "another path", .target = "/notify", .prefix = call, .seen = false},
      {.what = "another method", .method = "PUT", .prefix = call, .seen = false},
      {.what = "OPTIONS", .method = "OPTIONS", .prefix = call, .seen = false},
      {.what = "not JSON", .type = "text/plain", .prefix = call, .seen = false},
      {.what = "no content type", .type = "", .prefix = call, .seen = false},
  };
  for (const auto& c : cases) {
    HttpRequest head;
    head.method = c.method;
    head.target = c.target;
    head.content_length = 1000;
    if (!c.type.empty()) head.headers = {{"Content-Type", c.type}};
    EXPECT_EQ(endpoint.PeekToken(head, c.prefix), c.seen) << c.what;
  }
}

// A token that holds U+FFFD is matched by a token sent with a byte that is not UTF-8 in its
// place, as the repaired body would match it, escaped or not, and by no other.
TEST(RpcEndpointToken, ATokenIsComparedAsTheRepairedBodyWouldHoldIt) {
  MethodTable table;
  table.Add<BuildNumberArgs>("BuildNumber");
  const std::string token = "to\xEF\xBF\xBDken";
  RpcEndpoint endpoint(table, token);
  const struct {
    std::string sent;
    int status;
  } cases[] = {{token, 200},
               {"to\xFFken", 200},
               {"to\xC3ken", 200},
               {"\\u0074o\\ufffdken", 200},
               {"\\u0074o\xFFk\\u0065n", 200},
               {"to\xFF\xFFken", 400},
               {"to\xFFke", 400},
               {"toXken", 400},
               {std::string(60, 'A'), 400}};
  for (const auto& c : cases) {
    HttpRequest r =
        RpcRequest(R"({"token":")" + c.sent + R"(","method":"BuildNumber","params":[{}]})");
    EXPECT_EQ(endpoint.Handle(r).status, c.status) << c.sent;
  }
}

}  // namespace
}  // namespace quor::glue
