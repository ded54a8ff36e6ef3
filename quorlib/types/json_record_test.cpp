/*
 * Runs JSON texts through a record that has one field of each kind and compares either all six
 * fields or the error text. Each table row gets a fresh preset Sample, which Bind connects to a
 * JSONRecord before DecodeText fills it. The rows cover type limits, key matching, null and
 * missing members, wrong types and broken syntax. A last test checks the wording of parser errors
 * on its own.
 */
#include "quorlib/types/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quor::types {
namespace {

// A record with one field of every kind, preset to values a decode must visibly change.
struct Sample {
  // Non-default presets separate "left alone" from "cleared": a decoder that reset a missing
  // number to 0 would not give 7.
  std::string text = "preset";
  Bytes data = "preset";
  uint64_t u = 7;
  int64_t i = 7;
  double d = 7;
  bool b = false;
};

// The record keeps pointers into `s`, so the Sample must live through the decode. "Text" is bound
// with a capital so that a key "text" matches it only through case folding.
JSONRecord Bind(Sample& s) {
  JSONRecord r("Sample");
  r.Text("Text", &s.text)
      .Base64("data", &s.data)
      .Uint64("u", &s.u)
      .Int64("i", &s.i)
      .Double("d", &s.d)
      .Bool("b", &s.b);
  return r;
}

struct DecodeCase {
  const char* title;
  const char* json;
  Sample want;            // when want_error is empty
  // An error row leaves `want` as {}, which is never compared.
  std::string want_error; // exact text, or the start of it when ending in "..."
};

class JSONRecordTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(JSONRecordTest, Decode) {
  const DecodeCase& c = GetParam();
  Sample s;
  auto r = Bind(s).DecodeText(c.json);
  // Fields are not compared after an expected failure, since members before the failing one may
  // have been stored.
  if (!c.want_error.empty()) {
    ASSERT_FALSE(r);
    if (c.want_error.ends_with("...")) {
      // Drops the three dots before comparing: "parse error ..." has 15 characters, of which the
      // first 12, "parse error ", must match. Rows use this where the rest of the message comes
      // from the parser or the base64 decoder.
      EXPECT_TRUE(r.error().Text().starts_with(c.want_error.substr(0, c.want_error.size() - 3)))
          << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    return;
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(s.text, c.want.text);
  EXPECT_EQ(s.data, c.want.data);
  EXPECT_EQ(s.u, c.want.u);
  EXPECT_EQ(s.i, c.want.i);
  // Exact comparison works because the values used, 7, 3 and 1.5, have exact binary forms.
  EXPECT_EQ(s.d, c.want.d);
  EXPECT_EQ(s.b, c.want.b);
}

// The defaults repeat Sample's presets, so a row names just the fields it expects to change. They
// must be kept in step with Sample.
Sample With(std::string text, Bytes data = "preset", uint64_t u = 7, int64_t i = 7, double d = 7,
            bool b = false) {
  return Sample{std::move(text), std::move(data), u, i, d, b};
}

// AllKinds takes both integer fields to their limits, and TooLargeForInt64 goes one past. In
// LaterKeyInByteOrderWins "T" sorts before "t", so "text" is stored last and "lower" stays,
// whatever the order in the input. "-_8=" uses the two characters that differ between the URL-safe
// and the standard alphabet. The titles become test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONRecordTest,
    ::testing::Values(
        DecodeCase{
            "AllKinds",
            R"({"Text":"hi","data":"AAEC","u":18446744073709551615,"i":-9223372036854775808,"d":1.5,"b":true})",
            With("hi", std::string("\x00\x01\x02", 3), UINT64_MAX, INT64_MIN, 1.5, true), ""},
        DecodeCase{"KeyCaseIgnored", R"({"TEXT":"a","DATA":"","U":1})", With("a", "", 1), ""},
        DecodeCase{"LaterKeyInByteOrderWins", R"({"text":"lower","Text":"upper"})", With("lower"),
                   ""},
        DecodeCase{"UnknownKeysIgnoredMissingKept", R"({"other":[1,{"x":2}],"u":3})",
                   With("preset", "preset", 3), ""},
        DecodeCase{"NullMembersKeepValue", R"({"Text":null,"u":null,"b":null})", With("preset"),
                   ""},
        DecodeCase{"NullRecordChangesNothing", "null", With("preset"), ""},
        DecodeCase{"IntegerIntoDouble", R"({"d":3})", With("preset", "preset", 7, 7, 3), ""},
        DecodeCase{"WhiteSpaceAround", " \n{ \"Text\" : \"x\" }\t", With("x"), ""},
        DecodeCase{"NotAnObject", "[1]", {}, "cannot unmarshal array into value of type Sample"},
        DecodeCase{
            "StringTopLevel", R"("x")", {}, "cannot unmarshal string into value of type Sample"},
        DecodeCase{"NumberIntoText",
                   R"({"text":1})",
                   {},
                   "cannot unmarshal number into field Sample.Text of type string"},
        DecodeCase{"ObjectIntoText",
                   R"({"Text":{}})",
                   {},
                   "cannot unmarshal object into field Sample.Text of type string"},
        DecodeCase{"NegativeIntoUint",
                   R"({"u":-1})",
                   {},
                   "cannot unmarshal number into field Sample.u of type uint64"},
        DecodeCase{"FractionIntoUint",
                   R"({"u":1.5})",
                   {},
                   "cannot unmarshal number into field Sample.u of type uint64"},
        DecodeCase{"TooLargeForInt64",
                   R"({"i":9223372036854775808})",
                   {},
                   "cannot unmarshal number into field Sample.i of type int64"},
        DecodeCase{"StringIntoBool",
                   R"({"b":"true"})",
                   {},
                   "cannot unmarshal string into field Sample.b of type bool"},
        DecodeCase{"NumberIntoBytes",
                   R"({"data":5})",
                   {},
                   "cannot unmarshal number into field Sample.data of type bytes"},
        DecodeCase{
            "BadBase64", R"({"data":"!!!"})", {}, "illegal base64 data in field Sample.data: ..."},
        DecodeCase{"UrlSafeBase64IsNotStandard",
                   R"({"data":"-_8="})",
                   {},
                   "illegal base64 data in field Sample.data: ..."},
        DecodeCase{"Empty", "", {}, "parse error at line 1, column 1: ..."},
        DecodeCase{"TrailingGarbage", "{} x", {}, "parse error ..."},
        DecodeCase{"Truncated", R"({"Text":"a)", {}, "parse error ..."}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(JSONExceptionText, DropsLibraryPrefix) {
  Sample s;
  // An object cut off after its brace makes the parser throw, so the text checked has passed
  // through the real error path.
  auto r = Bind(s).DecodeText("{");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("[json.exception"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace quor::types
