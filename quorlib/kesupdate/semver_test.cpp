/*
 * Checks which texts parse and how the parsed versions compare. The first case needs only the
 * outcome of the parser and the text it keeps. The second turns pairs of texts into versions with
 * V and compares them in both directions.
 */
#include "quorlib/kesupdate/semver.h"

#include <gtest/gtest.h>

namespace quor::kesupdate {
namespace {

TEST(SemVerTest, ParsesOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  // "1.2-5" fails because only two numbers stand before the hyphen, and "-5" because none does.
  // The last row holds a two-byte UTF-8 letter, outside the ASCII characters allowed.
  const Case cases[] = {
      {"1.4.2-311", true},
      {"1.2.3-rc.1", true},
      {"1.2.3-x-y", true},
      {"1.2.3-5+meta.01", true},  // leading zeros are allowed in build metadata
      {"0.0.0", true},
      {"1.2-5", false},
      {"01.2.3-5", false},
      {"1.02.3-5", false},
      {"1.2.3-007", false},
      {"1.2.3-5.007", false},
      {"v1.2.3-5", false},
      {"1.2.3-", false},
      {"-5", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a.", false},
      {"1.2.3-a_b", false},
      {"1.2.3-a b", false},
      {"1.2.3.4-5", false},
      {"1.2.3-5+", false},
      {"1.2.3-5+a..b", false},
      {"1..3-5", false},
      {"", false},
      {" 1.2.3-5", false},
      {"1.2.3-\xc3\xa4", false},
  };
  for (const Case& c : cases) {
    auto v = SemVer::Parse(c.text);
    EXPECT_EQ(v.has_value(), c.valid) << '"' << c.text << '"';
    if (v) {
      EXPECT_EQ(v->String(), c.text);
    } else {
      EXPECT_FALSE(v.error().Text().empty()) << c.text;
    }
  }
}

SemVer V(const char* text) {
  auto v = SemVer::Parse(text);
  // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value. A
  // failed parse is reported, and the empty SemVer below lets the test go on.
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Text());
  return v ? *v : SemVer();
}

TEST(SemVerTest, Precedence) {
  // Each pair is strictly ascending.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.9.0-9", "1.10.0-2"},
      {"1.2.0-9", "1.2.0-10"},
      {"1.2.0-10", "1.2.0-rc1"},
      {"1.2.0-b", "1.2.0-b.1"},
      {"1.2.0-1", "1.2.0"},
      {"1.2.0-rc1", "1.2.0"},
      {"1.2.0-B", "1.2.0-a"},  // ASCII order
      {"1.2.0-a.b", "1.2.0-a-b"},  // "a-b" is one identifier, above "a"
      {"0.9.99", "1.0.0-0"},
      {"1.2.9", "1.3.0-1"},
      // Past 2^64: by value, not by overflowed value nor by text.
      {"1.2.0-18446744073709551615", "1.2.0-18446744073709551616"},
      {"1.2.0-99999999999999999999", "1.2.0-100000000000000000000"},
      {"18446744073709551616.0.0", "100000000000000000000.0.0"},
  };
  // For 1.2.0-a.b and 1.2.0-a-b the first identifiers are "a" and "a-b", and the shorter is lower.
  // Comparing whole texts would give the reverse, since a hyphen sorts before a dot.
  for (const auto& [lo, hi] : ascending) {
    EXPECT_LT(V(lo), V(hi)) << lo << " < " << hi;
    EXPECT_GT(V(hi), V(lo)) << hi << " > " << lo;
    EXPECT_NE(V(lo), V(hi));
  }
  const std::pair<const char*, const char*> equal[] = {
      {"1.2.0-5", "1.2.0-5+x"},
      {"1.2.0+a", "1.2.0+b"},
      {"1.2.0-rc.1+meta", "1.2.0-rc.1"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(V(a) <=> V(b), std::strong_ordering::equal) << a << " == " << b;
  }
}

}  // namespace
}  // namespace quor::kesupdate
