/*
 * Checks the strict decimal parsers, their error texts and the ASCII case folding. ParseInt64 and
 * Atoi run over the same rows and must agree in value and in error; ParseUint64 is tried at its
 * upper limit and with signs. Where a whole message is compared, a change in its wording or in
 * Quote's escaping shows up here.
 */
#include "quorlib/util/strconv.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quor::util {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// What a strict decimal parser accepts and the exact error of what it refuses.
struct Case {
  std::string text;
  // Read for accepted rows only; refused rows hold 0 as a filler.
  int64_t value;
  const char* error;  // nullptr: accepted
};

const char* const kSyntax = "invalid syntax";
const char* const kRange = "value out of range";

// The two limits are one apart: 9223372036854775808 is refused as it stands but accepted after a
// minus sign.
TEST(StrconvTest, ParseInt64) {
  const Case cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+5", 5, nullptr},
      {"-5", -5, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775808", 0, kRange},
      {"-9223372036854775809", 0, kRange},
      {"99999999999999999999x", 0, kRange},  // out of range is found before the bad byte
      {"", 0, kSyntax},
      {"+", 0, kSyntax},
      {"-", 0, kSyntax},
      {"--1", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1 ", 0, kSyntax},
      {"0x10", 0, kSyntax},
      {"1_000", 0, kSyntax},
      {"1e3", 0, kSyntax},
      {"\xd9\xa3", 0, kSyntax},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    auto got = ParseInt64(c.text);
    auto atoi = Atoi(c.text);
    if (c.error == nullptr) {
      // ASSERT, not EXPECT: *got may not be read from a failed result.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.value);
      // No accepted row has the value -1, so a failed Atoi cannot pass for a match.
      EXPECT_EQ(atoi.value_or(-1), c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      ASSERT_FALSE(atoi.has_value()) << c.text;
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      EXPECT_EQ(atoi.error().Text(), got.error().Text());
    }
  }
}

TEST(StrconvTest, ParseUint64) {
  EXPECT_EQ(ParseUint64("18446744073709551615").value_or(0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint64("18446744073709551616").error().Text(),
            "parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint64("+1").error().Text(), "parsing \"+1\": invalid syntax");
  EXPECT_EQ(ParseUint64("-1").error().Text(), "parsing \"-1\": invalid syntax");
}

TEST(StrconvTest, ErrorTextQuotesTheInput) {
  EXPECT_EQ(ParseInt64("abc").error().Text(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseInt64("").error().Text(), "parsing \"\": invalid syntax");
  EXPECT_EQ(ParseInt64("-9223372036854775809").error().Text(),
            "parsing \"-9223372036854775809\": value out of range");
  // Bytes from the network cannot bend the message.
  EXPECT_EQ(ParseInt64("a\"\\\n\x01\0"s).error().Text(),
            "parsing \"a\\\"\\\\\\n\\x01\\x00\": invalid syntax");
}

// Only ASCII letters fold; every other byte, bytes of UTF-8 included, must match exactly.
TEST(StrconvTest, EqualFoldASCII) {
  // Several refused pairs differ by 0x20, just as 'A' and 'a' do: '[' is 0x5b and '{' is 0x7b.
  // Folding by that bit alone would wrongly match them.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"UTF-8", "utf-8", true}, {"", "", true},
      {"abc", "abcd", false},                  {"[", "{", false},        {"@", "`", false},
      {"\xc3\x89"sv, "\xc3\xa9"sv, false},     {"a\0b"sv, "A\0B"sv, true}, {"a\0b"sv, "a\0c"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace quor::util
