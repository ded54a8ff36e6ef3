#include "quorappglue/glue/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::glue {
namespace {

struct NumberCase {
  double number;
  const char* text;
};

// The shortest form that reads back to the same double; exponent form below 1e-4 and
// from 1e+6 on, with a sign and at least two exponent digits.
TEST(JSONNumber, ShortestFormWithExponentRule) {
  const NumberCase cases[] = {
      {42, "42"},
      {0, "0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1487001234567, "1.487001234567e+12"},
      {-1487001234567, "-1.487001234567e+12"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONNumber(out, c.number);
    EXPECT_EQ(out, c.text) << "number " << c.number;
  }
}

// Whole numbers below 2^53 have their own path; it must write what the shortest
// round-trip form gives: plain digits below 1e6, else to_chars' scientific text as it
// stands. Every digit count, both signs, trailing zeros, the edges around 1e6 and 2^53.
TEST(JSONNumber, WholeNumbersAsTheShortestForm) {
  std::vector<double> numbers = {0, 1, 9, 10, 999999, 1000000, 1000001, 1200000, 9999999,
                                 4503599627370496, 4503599627370497, 9007199254740991,
                                 9007199254740992, 9007199254740994, 1e16, 123456789012345e1};
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int digits = 1; digits <= 16; ++digits) {
    uint64_t limit = 1;
    for (int i = 0; i < digits; ++i) limit *= 10;
    for (int k = 0; k < 200; ++k) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      uint64_t v = (x >> 11) % limit;
      if (k % 4 == 1) v -= v % 1000;  // trailing zeros
      numbers.push_back(static_cast<double>(v));
    }
  }
  const size_t n = numbers.size();
  for (size_t i = 0; i < n; ++i) numbers.push_back(-numbers[i]);
  for (double number : numbers) {
    std::string expected;
    if (std::fabs(number) < 1e6) {
      expected = std::to_string(static_cast<int64_t>(number));
      if (number == 0 && std::signbit(number)) expected = "-0";
    } else {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
      expected.assign(buf, end);
    }
    std::string out = "x";
    AppendJSONNumber(out, number);
    EXPECT_EQ(out, "x" + expected) << "number " << number;
  }
}

// Integers pass through double precision: exact up to 2^53, rounded above.
TEST(JSONNumber, IntegersPassThroughDouble) {
  EXPECT_EQ(WriteJSON(nlohmann::json::parse("9007199254740992"), false), "9.007199254740992e+15");
  EXPECT_EQ(WriteJSON(nlohmann::json::parse("9007199254740993"), false), "9.007199254740992e+15");
  EXPECT_EQ(WriteJSON(nlohmann::json::parse("18446744073709551615"), false),
            "1.8446744073709552e+19");
  EXPECT_EQ(WriteJSON(nlohmann::json::parse("-7"), false), "-7");
}

struct StringCase {
  std::string in;
  std::string out;  // without the quotes
};

TEST(JSONString, Escapes) {
  const StringCase cases[] = {
      {"plain", "plain"},
      {"<a href=\"x\">&amp;</a>", R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
      {"back\\slash", R"(back\\slash)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x01\x1f\b\f", 4), R"(\u0001\u001f\u0008\u000c)"},
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
      {"\x7f", "\x7f"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"(line\u2028sep\u2029)"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << c.in;
  }
}

// Each byte that does not begin a well-formed sequence becomes one U+FFFD.
// Every byte at every place of a longer plain text, so that runs are cut at the right byte
// whether they are scanned one byte or many at a time: the text around it is unchanged and
// the byte is written as it is written alone; a plain compact object holding it is plain
// exactly when the byte is.
TEST(JSONString, EachByteAtEachPlace) {
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    std::string alone;
    AppendJSONString(alone, byte);
    const std::string escaped = alone.substr(1, alone.size() - 2);
    const bool plain = b >= 0x20 && b < 0x80 && byte != "\"" && byte != "\\" && byte != "<" &&
                       byte != ">" && byte != "&";
    EXPECT_EQ(escaped == byte, plain) << "byte " << b;
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string text = filler.substr(0, at) + byte + filler.substr(at);
      std::string out = "x";
      AppendJSONString(out, text);
      EXPECT_EQ(out, "x\"" + filler.substr(0, at) + escaped + filler.substr(at) + "\"")
          << "byte " << b << " at " << at;
      EXPECT_EQ(IsPlainCompactObject("{\"k\":\"" + text + "\"}"), plain) << "byte " << b << " at " << at;
      EXPECT_EQ(IsPlainCompactObject("{\"" + text + "\":\"v\"}"), plain) << "byte " << b << " at " << at;
    }
  }
}

TEST(JSONString, InvalidUTF8BecomesReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  const StringCase cases[] = {
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\x80", R},
      {"a\xE2\x82", "a" + R + R},          // truncated three-byte sequence
      {"\xC0\x80", R + R},                 // overlong NUL
      {"\xE0\x80\xAF", R + R + R},         // overlong '/'
      {"\xED\xA0\x80", R + R + R},         // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xC3(", R + "("},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"");
    EXPECT_FALSE(IsValidUTF8(c.in));
    EXPECT_EQ(ToValidUTF8(c.in), c.out);
    EXPECT_EQ(ValidUTF8Size(c.in), c.out.size());
    // Within ASCII that is read eight bytes at a time, at every place in a word.
    const std::string ascii(19, 'a');
    for (size_t at = 0; at <= ascii.size(); ++at) {
      const std::string in = ascii.substr(0, at) + c.in + ascii.substr(at);
      const std::string out = ascii.substr(0, at) + c.out + ascii.substr(at);
      EXPECT_FALSE(IsValidUTF8(in)) << at;
      EXPECT_EQ(ToValidUTF8(in), out) << at;
      EXPECT_EQ(ValidUTF8Size(in), out.size()) << at;
      std::string appended = "x";
      AppendValidUTF8(appended, in);
      EXPECT_EQ(appended, "x" + out) << at;
    }
  }
  const std::string valid = "\xF4\x8F\xBF\xBF \xC2\x80 plain text beyond one word \xE2\x82\xAC";
  EXPECT_TRUE(IsValidUTF8(valid));
  EXPECT_EQ(ToValidUTF8(valid), valid);
  EXPECT_EQ(ValidUTF8Size(valid), valid.size());
}

TEST(WriteJSON, IndentedWithKeysInByteOrder) {
  auto v = nlohmann::json::parse(
      R"({"result":{"b":[1,"x",{}],"B":[],"a":{"z":null,"y":true}},"error":""})");
  EXPECT_EQ(WriteJSON(v, true),
            "{\n"
            "  \"error\": \"\",\n"
            "  \"result\": {\n"
            "    \"B\": [],\n"
            "    \"a\": {\n"
            "      \"y\": true,\n"
            "      \"z\": null\n"
            "    },\n"
            "    \"b\": [\n"
            "      1,\n"
            "      \"x\",\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(WriteJSON, Compact) {
  auto v = nlohmann::json::parse(R"({"result":"","error":"a<b","n":[1.5,false]})");
  EXPECT_EQ(WriteJSON(v, false), R"({"error":"a\u003cb","n":[1.5,false],"result":""})");
}

TEST(WriteJSON, ScalarsAtTopLevel) {
  EXPECT_EQ(WriteJSON(nlohmann::json(), true), "null");
  EXPECT_EQ(WriteJSON(nlohmann::json("null"), true), "\"null\"");
  EXPECT_EQ(WriteJSON(nlohmann::json::array(), true), "[]");
  EXPECT_EQ(WriteJSON(nlohmann::json::object(), true), "{}");
}

// Keys are escaped like values and sorted by their bytes (upper case before lower case,
// multi-byte characters last).
TEST(WriteJSON, KeysEscapedAndSortedByBytes) {
  nlohmann::json v = {{"\xC3\xA9", 1}, {"a&b", 2}, {"Z", 3}, {"a\xFF", 4}};
  EXPECT_EQ(WriteJSON(v, false), "{\"Z\":3,\"a\\u0026b\":2,\"a\xEF\xBF\xBD\":4,\"\xC3\xA9\":1}");
}

// Frames keep the members in the order given, integers exact, and escape as replies do.
// A text said to be a plain compact object is written back unchanged after parsing; the
// near misses must be parsed.
TEST(WriteJSON, PlainCompactObjects) {
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {R"({"a":"b"})", true},
      {R"({"":"","a":"x y","b":"~\u007f"})", false},  // an escape
      {"{\"\":\"\",\"a\":\"x y\",\"b\":\"~\x7f\"}", true},
      {R"({"Text":"Message 1.","replyTo":"abc"})", true},
      {R"({"b":"1","a":"2"})", false},  // keys out of order
      {R"({"a":"1","a":"2"})", false},  // a key twice
      {R"({"a":1})", false},
      {R"({"a":null})", false},
      {R"({"a":{}})", false},
      {R"({"a":"x<"})", false},
      {R"({"a":"x&y"})", false},
      {R"({"a":"x\"y"})", false},
      {"{\"a\":\"caf\xC3\xA9\"}", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({ "a":"b"})", false},
      {R"({"a" :"b"})", false},
      {R"({"a":"b",})", false},
      {R"({"a":"b",,"c":"d"})", false},
      {R"({"a""b"})", false},
      {R"({"a":"b")", false},
      {R"({"a":"b"} )", false},
      {R"({"a":"b"}{})", false},
      {R"({"a"})", false},
      {R"({,})", false},
      {"{", false},
      {"", false},
      {"null", false},
      {R"(["a"])", false},
  };
  for (const auto& [text, plain] : cases) {
    EXPECT_EQ(IsPlainCompactObject(text), plain) << text;
    if (plain) EXPECT_EQ(WriteJSON(nlohmann::json::parse(text), false), text);
  }
  // A key that must be absent: only a key of that name counts, not a value or a longer key.
  const std::pair<std::string, bool> absent[] = {
      {R"({"Attachments":"x"})", false},
      {R"({"A":"b","Attachments":"","Text":"t"})", false},
      {R"({"Text":"Attachments"})", true},
      {R"({"Attachments2":"x","Text":"t"})", true},
      {R"({"Attachment":"x"})", true},
      {"{}", true},
  };
  for (const auto& [text, plain] : absent) {
    EXPECT_EQ(IsPlainCompactObject(text, "Attachments"), plain) << text;
    EXPECT_TRUE(IsPlainCompactObject(text)) << text;
  }
}

TEST(WriteFrameJSON, OrderedCompactExactIntegers) {
  nlohmann::ordered_json record;
  record["type"] = "x<y>&z";
  record["data"] = nlohmann::ordered_json::object();
  record["data"]["zeta"] = 1487001234567;
  record["data"]["alpha"] = (1ull << 53) + 1;
  record["data"]["neg"] = -9007199254740993ll;
  record["data"]["list"] = nlohmann::ordered_json::array();
  record["data"]["obj"] = nlohmann::ordered_json::object();
  record["data"]["half"] = 0.5;
  record["data"]["none"] = nullptr;
  EXPECT_EQ(WriteFrameJSON(record),
            R"({"type":"x\u003cy\u003e\u0026z","data":{"zeta":1487001234567,)"
            R"("alpha":9007199254740993,"neg":-9007199254740993,"list":[],"obj":{},)"
            R"("half":0.5,"none":null}})");
  // The same value as an RPC result: sorted, through double precision.
  EXPECT_EQ(WriteJSON(nlohmann::json(record["data"]), false),
            R"({"alpha":9.007199254740992e+15,"half":0.5,"list":[],"neg":-9.007199254740992e+15,)"
            R"("none":null,"obj":{},"zeta":1.487001234567e+12})");
}

}  // namespace
}  // namespace quor::glue
