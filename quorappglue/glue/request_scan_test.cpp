// The two-pass reading of a request body against the JSON library's decoded document, fed
// the same bodies: hand-picked edge cases and random documents. Whatever the scan keeps
// must be what a decoded object would hold (last occurrence of a member, nested members of
// the same name ignored), and what it refuses must be what the decoder refuses.

#include "quorappglue/glue/request_scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace quor::glue {
namespace {

using json = nlohmann::json;

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "slice";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "invalid";
    default:
      return "float64";
  }
}

// Compares the scan of `body` with its decoded document.
void ExpectLikeTheDecoder(const std::string& body) {
  SCOPED_TRACE(body.substr(0, 200));
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::optional<RPCRequestScan> scan = ScanRPCRequest(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    EXPECT_FALSE(scan);
    return;
  }
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->is_null, doc.is_null());
  if (doc.is_null()) return;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  EXPECT_EQ(scan->token, text("token"));
  EXPECT_EQ(scan->method, text("method"));
  auto params = doc.find("params");
  if (params == doc.end()) {
    EXPECT_FALSE(scan->params_kind);
    return;
  }
  ASSERT_TRUE(scan->params_kind);
  EXPECT_EQ(*scan->params_kind, KindOf(*params));
  if (!params->is_array()) return;
  EXPECT_EQ(scan->params_length, params->size());
  if (params->empty()) return;
  EXPECT_EQ(scan->first_param_kind, KindOf((*params)[0]));
  Result<json> element = DecodeParamElement(body, *scan);
  ASSERT_TRUE(element) << element.error().Text();
  EXPECT_EQ(*element, (*params)[0]);
}

TEST(ScanRPCRequest, EdgeCasesReadAsTheDecoderReadsThem) {
  const char* bodies[] = {
      "",
      " ",
      "{}",
      "null",
      " null ",
      "[]",
      "\"x\"",
      "5",
      "true",
      "{} x",
      "{}}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"token\":\"t\",\"method\":\"BuildNumber\",\"params\":[{}]}",
      "{\"token\":\"a\",\"token\":\"b\"}",
      "{\"token\":\"a\",\"token\":5}",
      "{\"method\":[\"x\"],\"token\":null}",
      "{\"params\":[1],\"params\":[{\"b\":[1,{\"c\":null}]}]}",
      "{\"params\":[{\"b\":1}],\"params\":{\"x\":1}}",
      "{\"params\":{\"params\":[1]}}",
      "{\"x\":{\"params\":[1],\"token\":\"inner\"},\"params\":[true],\"token\":\"outer\"}",
      "{\"params\":[[1,2],3]}",
      "{\"params\":[]}",
      "{\"params\":null}",
      "{\"params\":[null,{\"a\":1}]}",
      "{\"params\":[{\"a\":{\"b\":{\"c\":[[[]],{}]}},\"a\":2}]}",
      "{\"params\":[{\"k\\u00e9y\\ud83d\\ude00\":\"v\\n\\\"\",\"n\":-1.5e300,\"u\":18446744073709551615}]}",
      "{\"params\":[\"\\ud800\"]}",
      "{\"params\":[1e400]}",
      "{\"params\":[01]}",
      "{\"params\":[{\"a\":1}] , \"method\" : \"m\" }",
      "\t\n{\"params\":[{}]}\r\n",
      // Keys with escapes name the same members.
      "{\"\\u0074oken\":\"t\",\"meth\\u006fd\":\"m\",\"par\\u0061ms\":[{\"\\u00e9\":1}]}",
      "{\"Token\":\"t\",\"token \":\"u\",\"\":\"v\"}",
      // Numbers.
      "{\"params\":[-0]}",
      "{\"params\":[1E+2]}",
      "{\"params\":[1e-400]}",
      "{\"params\":[1.e5]}",
      "{\"params\":[.5]}",
      "{\"params\":[-]}",
      "{\"params\":[+1]}",
      "{\"params\":[1e]}",
      "{\"params\":[1e+]}",
      "{\"params\":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]}",
      "{\"params\":[1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000]}",
      "{\"params\":[0.1e1, 2.5E-3, -1.0]}",
      // Texts.
      "{\"params\":[\"tab\there\"]}",
      "{\"params\":[\"\x7f\"]}",
      "{\"params\":[\"\\/\\b\\f\\u0000\"]}",
      "{\"params\":[\"\\a\"]}",
      "{\"params\":[\"\\u12\"]}",
      "{\"params\":[\"\\u12G4\"]}",
      "{\"params\":[\"\\ud83d\\ude00\\uDBFF\\uDFFF\"]}",
      "{\"params\":[\"\\ud83d\"]}",
      "{\"params\":[\"\\ude00\"]}",
      "{\"params\":[\"\\ud83d\\u0041\"]}",
      "{\"params\":[\"\\ud83dx\"]}",
      "{\"params\":[\"open]}",
      "{\"params\":[\"caf\xc3\xa9 \xe2\x80\xa8\"]}",
      // Literals and blanks.
      "{\"params\":[tru]}",
      "{\"params\":[nulll]}",
      "{\"params\":[True]}",
      "{\"params\":[true false]}",
      "{\"params\":[\f1]}",
      "{\"a\":1 \"b\":2}",
      "{\"a\"::1}",
      "{,}",
      "[,]",
      "{\"params\":[1,]}",
      "{\"params\":[,1]}",
      // A byte order mark is skipped before the value, nowhere else.
      "\xEF\xBB\xBF{\"token\":\"t\"}",
      "\xEF\xBB\xBFnull",
      " \xEF\xBB\xBF{}",
      "{\"a\":\xEF\xBB\xBF"
      "1}",
  };
  for (const char* body : bodies) ExpectLikeTheDecoder(body);
}

// Deep nesting costs the scan nothing but its stack of open containers (no recursion).
TEST(ScanRPCRequest, DeepNesting) {
  constexpr size_t kDepth = 200000;
  const std::string body =
      "{\"params\":[" + std::string(kDepth, '[') + std::string(kDepth, ']') + "],\"method\":\"m\"}";
  std::optional<RPCRequestScan> scan = ScanRPCRequest(body);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->method, "m");
  EXPECT_EQ(scan->params_length, 1u);
  EXPECT_EQ(scan->first_param_kind, "slice");
  // Decoded, the nesting would take some forty times its text: it is refused, cleanly.
  Result<json> element = DecodeParamElement(body, *scan);
  ASSERT_FALSE(element);
  EXPECT_TRUE(element.error().Text().starts_with("Arguments too large")) << element.error().Text();
  EXPECT_FALSE(ScanRPCRequest(body.substr(0, body.size() - 20)));
}

// Random documents with the three members, repeated and nested at random.
json RandomValue(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const char* keys[] = {"token", "method", "params", "a", "Params", "b"};
  switch (depth > 3 ? pick(4) : pick(6)) {
    case 0:
      return nullptr;
    case 1:
      return pick(2) == 0;
    case 2:
      return pick(1000) - 500;
    case 3:
      return std::string(static_cast<size_t>(pick(5)), static_cast<char>('a' + pick(26)));
    case 4: {
      json a = json::array();
      for (int i = pick(4); i > 0; --i) a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int i = pick(4); i > 0; --i) o[keys[pick(6)]] = RandomValue(rng, depth + 1);
      return o;
    }
  }
}

TEST(ScanRPCRequest, RandomDocumentsReadAsTheDecoderReadsThem) {
  std::mt19937 rng(20261214);
  const char* keys[] = {"token", "method", "params", "other"};
  for (int i = 0; i < 2000; ++i) {
    // Members written out by hand, so that a name may occur more than once.
    std::string body = "{";
    int members = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int m = 0; m < members; ++m) {
      if (m > 0) body += ",";
      body += "\"" + std::string(keys[std::uniform_int_distribution<int>(0, 3)(rng)]) + "\":";
      body += RandomValue(rng, 0).dump();
    }
    body += "}";
    ExpectLikeTheDecoder(body);
  }
}

}  // namespace
}  // namespace quor::glue
