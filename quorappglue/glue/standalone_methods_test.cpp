// "EncodeKestivonCodeSymbols" and "DetectLinkTag" through the endpoint and the process's
// method table: argument decoding, results and errors as the front end receives them.
// The fetch itself is tested with its package against a local HTTPS server.

#include "quorappglue/glue/standalone_methods.h"

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "testing/log_capture.h"
#include "testing/app/endpoint_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

using testfixture::kToken;

// Sends whole HTTP requests into RpcEndpoint::Handle, so the token, the parameter decoding and the
// method table all take part in each case, without a socket.
class StandaloneMethodsTest : public ::testing::Test {
 protected:
  // The reply's "error" and "result".
  std::pair<std::string, nlohmann::json> Call(std::string_view method, std::string_view params) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/rpc";
    // The parameters are pasted in as raw JSON, so each case must supply valid JSON itself.
    r.body = "{\"token\":\"" + std::string(kToken) + "\",\"method\":\"" + std::string(method) +
             "\",\"params\":" + std::string(params) + "}";
    r.content_length = r.body.size();
    r.headers = {{"Content-Type", "application/json"}};
    HttpResponse reply = endpoint_.Handle(r);
    // A failed method still answers 200; its failure shows only in the body's "error".
    EXPECT_EQ(reply.status, 200) << reply.body;
    // With exceptions off, a body that is not JSON gives a discarded value, which is no object;
    // the text returned then fails the caller's comparison and shows the reply.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (!body.is_object()) return {"unreadable reply: " + reply.body, nullptr};
    return {body.value("error", ""), body.value("result", nlohmann::json())};
  }

  // Must stay declared before endpoint_, which is constructed from it.
  MethodTable table_ = dispatchRunners();
  RpcEndpoint endpoint_{table_, kToken};
  quor::testing::LogCapture log_;
};

TEST_F(StandaloneMethodsTest, EncodeKestivonCodeSymbols) {
  // Both succeeding cases expect these 76 symbols, because they decode to the same bytes: 1.9 is
  // cut to 1, and 277 is 256 + 21, whose low eight bits are 21.
  const std::vector<int> symbols = {0, 3, 6,  9, 2, 4, 6, 4, 4, 9,  5,  4, 0,  3,  1, 5, 1, 4, 0,
                                    8, 6, 6,  6, 0, 2, 5, 9, 4, 0,  6,  2, 11, 2,  4, 6, 7, 1, 2,
                                    8, 4, 0,  2, 1, 5, 0, 9, 4, 5,  6,  7, 11, 11, 6, 1, 3, 8, 2,
                                    8, 9, 11, 0, 5, 4, 6, 6, 9, 11, 10, 8, 3,  6,  7, 0, 9, 8, 8};
  const std::string counting = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]";
  // Error texts are compared whole, order included: in "bad elements" the overflow of Data[2]
  // comes after the type errors of Data[1] and Data[3].
  const struct {
    const char* name;
    std::string params;
    std::string error;
  } cases[] = {
      {"bytes 1 to 21", "[{\"Data\":" + counting + "}]", ""},
      {"key in lower case, fractions dropped, low bits kept",
       "[{\"data\":[1.9,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,277]}]", ""},
      {"empty", R"([{"Data":[]}])", "Not enough bytes to encode"},
      {"absent", "[{}]", "Not enough bytes to encode"},
      {"null", "[null]", "Not enough bytes to encode"},
      {"twenty", "[{\"Data\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]}]",
       "Not enough bytes to encode"},
      {"a text", R"([{"Data":"AQIDBAUGBwgJCgsMDQ4PEBESExQV"}])",
       "1 error(s) decoding:\n\n* 'Data': source data must be an array or slice, got string"},
      {"bad elements", R"([{"Data":[1,"x",-1,true]}])",
       "3 error(s) decoding:\n\n"
       "* 'Data[1]' expected type 'uint8', got unconvertible type 'string'\n"
       "* 'Data[3]' expected type 'uint8', got unconvertible type 'bool'\n"
       "* cannot parse 'Data[2]', -1.000000 overflows uint8"},
  };
  // EXPECT with the case name lets the remaining cases run after one fails.
  for (const auto& c : cases) {
    auto [error, result] = Call("EncodeKestivonCodeSymbols", c.params);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(result, nlohmann::json(symbols)) << c.name;
    } else {
      // A failed call carries the empty string as its result, not null.
      EXPECT_EQ(result, "") << c.name;
    }
  }
}

// No network here: addresses refused before any traffic, and decoding.
TEST_F(StandaloneMethodsTest, DetectLinkTagRefusals) {
  // "/path" has no scheme, so the second text has nothing between its two spaces. That case also
  // passes the key in lower case.
  const struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"([{"Url":"http://127.0.0.1:1/"}])", "Scheme http unsupported"},
      {R"([{"url":"/path"}])", "Scheme  unsupported"},
      {R"([{"Url":7}])",
       "1 error(s) decoding:\n\n* 'Url' expected type 'string', got unconvertible type 'float64'"},
  };
  for (const auto& c : cases) {
    auto [error, result] = Call("DetectLinkTag", c.params);
    EXPECT_EQ(error, c.error) << c.params;
  }
  // An absent address is an empty one, which the parser refuses in its own words.
  auto [error, result] = Call("DetectLinkTag", "[{}]");
  // Only the presence of an error is checked, so the parser's wording may change.
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace quor::glue
