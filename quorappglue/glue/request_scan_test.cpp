// The two-pass reading of a request body against the JSON library's decoded document, fed
// the same bodies: hand-picked edge cases and random documents. Whatever the scan keeps
// must be what a decoded object would hold (last occurrence of a member, nested members of
// the same name ignored), and what it refuses must be what the decoder refuses.

#include "quorappglue/glue/request_scan.h"

#include "quorappglue/glue/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <stop_token>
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

// Compares the scan of `body` with its decoded document. The decoder is given the body
// with its bytes that are not UTF-8 repaired (ToValidUTF8), the scan the body as it came:
// the "token" and "method" texts are compared repaired, the parameter object as decoded.
void ExpectLikeTheDecoder(const std::string& body) {
  SCOPED_TRACE(body.substr(0, 200));
  json doc = json::parse(ToValidUTF8(body), nullptr, /*allow_exceptions=*/false);
  std::optional<RPCRequestScan> scan = ScanRPCRequest(body);
  // The light reading refuses no body that the decoder accepts.
  std::optional<RPCTokenScan> light = ScanRPCToken(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    EXPECT_FALSE(scan);
    return;
  }
  ASSERT_TRUE(scan);
  ASSERT_TRUE(light);
  EXPECT_EQ(scan->is_null, doc.is_null());
  if (doc.is_null()) {
    EXPECT_FALSE(light->token);
    return;
  }
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto repaired = [&](const std::optional<TextSpan>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return ToValidUTF8(DecodeText(body, *t));
  };
  EXPECT_EQ(repaired(scan->token), text("token"));
  EXPECT_EQ(repaired(light->token), text("token"));
  EXPECT_EQ(repaired(scan->method), text("method"));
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
  // Printed with bytes that are not UTF-8 replaced: the decoder's own printing refuses them.
  EXPECT_TRUE(*element == (*params)[0])
      << element->dump(-1, ' ', false, json::error_handler_t::replace);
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
      // Keys with escapes that are not JSON.
      "{\"\\ud800\":1,\"token\":\"t\"}",
      "{\"\\u00\":1,\"token\":\"t\"}",
      "{\"\\x\":1,\"token\":\"t\"}",
      "{\"a\":1,\"\\ud800\":1}",
      // Not JSON, escaped, longer than the token's name can take but short enough to name
      // another member (a high surrogate at its end): read exactly before it is decoded.
      "{\"\\u0074\\u0074\\u0074\\u0074\\u0074\\ud800\":1}",
      // Escaped throughout, at the longest a member name takes; and a longer key.
      "{\"\\u006d\\u0065\\u0074\\u0068\\u006f\\u0064\":\"m\",\"\\u0074oken\\u0020\\u0020\\u0020\\u0020\\u0020\\u0020\":\"x\"}",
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
  ASSERT_TRUE(scan->method);
  EXPECT_EQ(DecodeText(body, *scan->method), "m");
  EXPECT_EQ(scan->params_length, 1u);
  EXPECT_EQ(scan->first_param_kind, "slice");
  // Decoded, the nesting would take some forty times its text: it is refused, cleanly.
  Result<json> element = DecodeParamElement(body, *scan);
  ASSERT_FALSE(element);
  EXPECT_TRUE(element.error().Text().starts_with("Arguments too large")) << element.error().Text();
  EXPECT_FALSE(ScanRPCRequest(body.substr(0, body.size() - 20)));
}

// Numbers are told finite or not from their digits, never converted: at the edge of the
// largest double (2^1024 - 2^970 and beyond round to infinity, which the decoder refuses),
// with exponents of many digits and fractions of many zeros, read as the decoder reads them.
TEST(ScanRPCRequest, NumbersAtTheEdgeOfADoubleReadAsTheDecoderReadsThem) {
  const std::string edge =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
      "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
      "559699508093042880177904174497792";
  const std::string below = edge.substr(0, edge.size() - 1) + "1";
  const std::string numbers[] = {
      edge,
      below,
      "-" + edge,
      "-" + below,
      below + ".999999999999999999999999",
      below + "." + std::string(400, '9'),
      edge + ".0",
      edge + "." + std::string(300, '0') + "1",
      edge + "0e-1",
      edge + "e0",
      below + "e0",
      below + "0e-1",
      below + "e1",
      below.substr(0, 1) + "." + below.substr(1) + "e308",
      edge.substr(0, 1) + "." + edge.substr(1) + "e308",
      edge.substr(0, 1) + "." + edge.substr(1) + "E+308",
      "0." + below + "e309",
      "0." + edge + "e309",
      "0.000" + edge + "e312",
      "0.000" + below + "e312",
      "0.000" + below + "e313",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1e308",
      "1e309",
      "10e307",
      "100e307",
      "0.1e309",
      "0.1e310",
      "-0.0001e312",
      "0.0001e313",
      "1" + std::string(308, '0'),
      "1" + std::string(309, '0'),
      "0e999999999999999999999999",
      "0.000e999999999999999999999999",
      "1e999999999999999999999999",
      "1e-999999999999999999999999",
      "1e0000000000000000000000000000000308",
      "1e0000000000000000000000000000000309",
      "5e-324",
      "2e-324",
      "1e-400",
      "-0",
      "0.0",
      "18446744073709551616",
      "-9223372036854775809",
  };
  for (const std::string& n : numbers) {
    ExpectLikeTheDecoder("{\"params\":[" + n + "]}");
    ExpectLikeTheDecoder("{\"a\":[[" + n + "]],\"params\":[{\"b\":" + n + "}]}");
  }
  // Random numbers about the edge, with their digits cut or raised at random.
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int i = 0; i < 2000; ++i) {
    std::string digits = edge.substr(0, 1 + pick(static_cast<int>(edge.size())));
    if (pick(2) == 0) digits.back() = static_cast<char>('0' + pick(10));
    if (pick(3) == 0) digits += std::string(static_cast<size_t>(pick(4)), '0') + "1";
    const int shift = pick(5) - 2;  // where the point goes, against the edge's place
    std::string n;
    if (pick(2) == 0) {
      n = digits + "e" + std::to_string(309 - static_cast<int>(digits.size()) + shift);
    } else {
      n = "0.00" + digits + "e" + std::to_string(311 + shift);
    }
    ExpectLikeTheDecoder("{\"params\":[" + n + "]}");
  }
}

// Both readings look at their stop token as they go: once the stop has been requested,
// they give up whatever the body holds, so that a body whose connection has been closed
// costs nothing more. A stopped reading answers nothing, whatever its reading would have
// answered: the part it read may be whole where the body is not.
TEST(ScanRPCRequest, AStopRequestedEndsTheScan) {
  const std::string blanks(3 << 20, ' ');
  const struct {
    std::string body;
    bool json;  // what the readings answer when not stopped
  } cases[] = {
      {"{\"params\":[\"" + std::string(3 << 20, 'a') + "\"]}", true},
      {[] {
         std::string body = "{\"params\":[[7";
         while (body.size() < (3 << 20)) body += ",7";
         return body + "]]}";
       }(),
       true},
      {"{\"params\":[" + blanks + "1]}", true},
      {[] {
         std::string body = "{\"params\":[{";
         while (body.size() < (3 << 20)) body += "\"k\":1,";
         return body + "\"k\":1}]}";
       }(),
       true},
      // A whole object first: the part before the stop reads as one.
      {"{\"params\":[1]}" + blanks + "garbage", false},
      {"{\"params\":[1]}" + blanks + "{\"params\":[2]}", false},
      {"{\"params\":[1]}" + blanks, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string& body = cases[i].body;
    std::stop_source stop;
    EXPECT_EQ(ScanRPCRequest(body, stop.get_token()).has_value(), cases[i].json);
    EXPECT_EQ(ScanRPCToken(body, stop.get_token()).has_value(), cases[i].json);
    stop.request_stop();
    EXPECT_FALSE(ScanRPCRequest(body, stop.get_token()));
    EXPECT_FALSE(ScanRPCToken(body, stop.get_token()));
  }
}

// The token member that opens a body, found in its first bytes whatever follows.
TEST(LeadingToken, OnlyAWholeTokenTextThatOpensTheBody) {
  const struct {
    std::string prefix;
    std::optional<std::string> token;  // decoded
  } cases[] = {
      {R"({"token":"abc","method":"m")", "abc"},
      {R"({"token":"abc")", "abc"},
      {R"({"token":"abc)", std::nullopt},
      {R"({"token":"ab\)", std::nullopt},
      {R"({"token":"a\u00)", std::nullopt},
      {R"({"token":)", std::nullopt},
      {R"({"token")", std::nullopt},
      {"", std::nullopt},
      {" \r\n\t{ \"token\" : \"abc\" ,", "abc"},
      {"\xEF\xBB\xBF{\"token\":\"abc\"", "abc"},
      {R"({"token":"a\u0062\/c")", "ab/c"},
      {R"({"token":"a\x"})", std::nullopt},
      {R"({"token":"a\ud800"})", std::nullopt},
      {"{\"token\":\"a\x01\"}", std::nullopt},
      {R"({"tok\u0065n":"abc"})", std::nullopt},
      {R"({"Token":"abc"})", std::nullopt},
      {R"({"method":"m","token":"abc"})", std::nullopt},
      {R"({"token":5})", std::nullopt},
      {R"({"token":null})", std::nullopt},
      {R"({"token":["abc"]})", std::nullopt},
      {R"(["token","abc"])", std::nullopt},
      {R"(x{"token":"abc"})", std::nullopt},
      {R"({"token""abc"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::optional<TextSpan> token = LeadingToken(c.prefix);
    ASSERT_EQ(token.has_value(), c.token.has_value());
    if (token) EXPECT_EQ(DecodeText(c.prefix, *token), *c.token);
  }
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

// Bytes that are not UTF-8 are scanned as they came, so that nothing is repaired before
// the token has been checked; the texts of the parameter object come out repaired (each
// such byte as U+FFFD), as if the whole body had been repaired first. Outside texts such a
// byte is refused, as its replacement would be.
TEST(ScanRPCRequest, BytesThatAreNotUTF8ReadAsTheRepairedBody) {
  const std::string bodies[] = {
      "{\"token\":\"t\xFF\",\"method\":\"m\xC3\",\"params\":[{\"a\xFF\":\"b\xFF\xFE"
      "c\"}]}",
      // Beside escapes: a sequence cut short by a backslash, then one cut by the quote.
      "{\"params\":[{\"k\":\"\xC3\\u00e9\xE2\x82\\n\xF0\x9F\x98\"}]}",
      "{\"params\":[{\"\xE2\\u0041\xE2\x82\xAC\":[\"\xBF\",\"\xED\xA0\x80\",\"\xC0\x80\"]}]}",
      "{\"params\":[\"\xF4\x90\x80\x80 \xF4\x8F\xBF\xBF \xF5\"]}",
      "{\"params\":[{\"a\":\"\xFF\"},\"\xFF\"],\"token\":\"\xEF\xBF\xBD\"}",
      // Outside texts.
      "{\"params\":[\xFF]}",
      "\xFF{}",
      "{\"a\":1}\xFF",
      "{\"a\"\xC2\xA0:1}",
      // A byte order mark, whole or cut short.
      "\xEF\xBB{}",
      "\xEF\xBB\xBF{\"params\":[\"\xBF\"]}",
  };
  for (const std::string& body : bodies) ExpectLikeTheDecoder(body);

  // Random bodies: texts of random documents with such bytes put in at random.
  std::mt19937 rng(20261216);
  const std::string strays[] = {"\xFF",         "\xC3",     "\xE2\x82", "\xF0\x9F\x98", "\x80",
                                "\xED\xA0\x80", "\xC3\xA9", "\\u00e9",  "\\n"};
  for (int i = 0; i < 2000; ++i) {
    json doc = {{"token", "t"}, {"method", "m"}, {"params", json::array({RandomValue(rng, 0)})}};
    std::string body = doc.dump();
    for (size_t at = 1; at < body.size(); ++at) {
      // Inside a text only: right after an opening quote.
      if (body[at - 1] != '"' || std::uniform_int_distribution<int>(0, 1)(rng) == 0) continue;
      body.insert(at, strays[std::uniform_int_distribution<size_t>(0, std::size(strays) - 1)(rng)]);
    }
    ExpectLikeTheDecoder(body);
  }
}

// What repairing the texts of a parameter object adds is bounded, and counted before they
// are built: at most a sixteenth of the object's size in the body, or kRepairSlackBytes
// for a smaller object. Beyond it the object is refused as other arguments too large are;
// within it, its texts and keys are decoded repaired.
TEST(ScanRPCRequest, WhatRepairingAddsIsBoundedBeforeItIsBuilt) {
  const std::string replacement = "\xEF\xBF\xBD";
  constexpr size_t kLarge = 4 * 1024 * 1024;  // a sixteenth: 256 KiB, added by 128 Ki bytes
  const struct {
    const char* what;
    size_t ascii;  // bytes of 'A' in the text
    size_t ff;     // bytes of 0xFF after them, each adding two bytes once repaired
    bool refused;
  } cases[] = {
      {"a small object, past the slack", 0, kRepairSlackBytes / 2 + 1, true},
      {"a small object, within the slack", 0, kRepairSlackBytes / 2 - 16, false},
      {"a large object, past a sixteenth", kLarge, kLarge / 16, true},
      {"a large object, within a sixteenth", kLarge, kLarge / 64, false},
  };
  for (const auto& c : cases) {
    for (const bool in_key : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (in_key ? " (a key)" : " (a text)"));
      const std::string text = std::string(c.ascii, 'A') + std::string(c.ff, '\xFF');
      const std::string member = in_key ? "\"" + text + "\":1" : "\"t\":\"" + text + "\"";
      const std::string body = "{\"params\":[{" + member + ",\"u\":\"\\u0041\xFF\"}]}";
      std::optional<RPCRequestScan> scan = ScanRPCRequest(body);
      ASSERT_TRUE(scan);
      Result<json> element = DecodeParamElement(body, *scan);
      if (c.refused) {
        ASSERT_FALSE(element);
        EXPECT_TRUE(element.error().Text().starts_with("Arguments too large: "))
            << element.error().Text();
        continue;
      }
      ASSERT_TRUE(element) << element.error().Text();
      std::string expected(c.ascii, 'A');
      for (size_t i = 0; i < c.ff; ++i) expected += replacement;
      EXPECT_TRUE(in_key ? element->contains(expected) : (*element)["t"] == expected);
      EXPECT_EQ((*element)["u"], "A" + replacement);
    }
  }
}

}  // namespace
}  // namespace quor::glue
