#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::util {
namespace {

using namespace std::string_literals;

// RFC 4648, section 10.
struct Vector {
  const char* data;
  const char* base32;
  const char* base64;
};
const Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "MY======", "Zg=="},
    {"fo", "MZXQ====", "Zm8="},
    {"foo", "MZXW6===", "Zm9v"},
    {"foob", "MZXW6YQ=", "Zm9vYg=="},
    {"fooba", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "MZXW6YTBOI======", "Zm9vYmFy"},
};

std::string Unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(IDTextTest, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.data);
    EXPECT_EQ(UserStrFromID(v.data), Unpadded(v.base32));
    std::string appended = "id:";  // appended after what the text already holds
    AppendUserStrFromID(appended, v.data);
    EXPECT_EQ(appended, "id:" + Unpadded(v.base32));
    for (std::string text : {std::string(v.base32), Unpadded(v.base32)}) {
      auto id = IDFromUserStr(text);
      ASSERT_TRUE(id.has_value()) << text << ": " << id.error().Text();
      EXPECT_EQ(*id, v.data);
    }
    // The vectors hold no "+" or "/", so both base64 alphabets give the same text.
    EXPECT_EQ(Str64FromID(v.data), v.base64);
    EXPECT_EQ(Base64Std(v.data), v.base64);
    EXPECT_EQ(IDFromStr64(v.base64).value_or("?"), v.data);
    EXPECT_EQ(FromBase64Std(v.base64).value_or("?"), v.data);
  }
}

// The two base64 alphabets differ in characters 62 and 63 only.
TEST(IDTextTest, Base64Alphabets) {
  const Bytes data = "\xfb\xff"s;
  EXPECT_EQ(Base64Std(data), "+/8=");
  EXPECT_EQ(Str64FromID(data), "-_8=");
  EXPECT_EQ(FromBase64Std("+/8=").value_or("?"), data);
  EXPECT_EQ(IDFromStr64("-_8=").value_or("?"), data);
  EXPECT_FALSE(IDFromStr64("+/8=").has_value());
  EXPECT_FALSE(FromBase64Std("-_8=").has_value());
}

TEST(IDTextTest, SizesOfA32ByteId) {
  const Bytes id(32, '\x5a');
  EXPECT_EQ(UserStrFromID(id).size(), 52u);
  EXPECT_EQ(Str64FromID(id).size(), 44u);
}

TEST(IDTextTest, RoundTripsEveryLength) {
  for (size_t n = 0; n <= 40; ++n) {
    Bytes id;
    for (size_t i = 0; i < n; ++i) id.push_back(static_cast<char>(i * 37 + n * 11 + 0xa5));
    SCOPED_TRACE(n);
    EXPECT_EQ(IDFromUserStr(UserStrFromID(id)).value_or("?"), id);
    EXPECT_EQ(IDFromStr64(Str64FromID(id)).value_or("?"), id);
    EXPECT_EQ(FromBase64Std(Base64Std(id)).value_or("?"), id);
    EXPECT_EQ(FromHex(HexLower(id)).value_or("?"), id);
  }
}

TEST(IDTextTest, RejectsInvalidBase32) {
  const char* bad[] = {
      "my",                // lower case
      "mzxw6ytb",          // lower case, full block
      "MZxW6YTB",          // one lower-case letter
      "M",                 // 1 character is not a whole byte
      "MZX",               // neither is 3
      "MZXW6Y",            // nor 6
      "MZ",                // unused bits not zero
      "MY==MY==",          // padding inside a block
      "MY======MY======",  // padding in a block that is not the last
      "MZXW6YT1",          // not in the alphabet
      "MZXW6YT8",
      "MZXW 6YT",
      "MY======\n",
  };
  for (const char* text : bad) {
    auto id = IDFromUserStr(text);
    EXPECT_FALSE(id.has_value()) << text;
    if (!id) {
      EXPECT_TRUE(id.error().Text().starts_with("illegal base32 data at input byte ")) << text;
    }
  }
}

TEST(IDTextTest, RejectsInvalidBase64) {
  const char* bad[] = {
      "Zg", "Zg=", "Zg===", "Zh==", "Z===", "Zm9v!", " Zg==", "Zg==\n", "Zm9vYg==Zg=="};
  for (const char* text : bad) {
    EXPECT_FALSE(IDFromStr64(text).has_value()) << text;
    EXPECT_FALSE(FromBase64Std(text).has_value()) << text;
  }
}

TEST(IDTextTest, LenientFormsReadRfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.data);
    EXPECT_EQ(IDFromUserStrLenient(Unpadded(v.base32)), v.data);
    EXPECT_EQ(IDFromUserStrLenient(v.base32), v.data);
    EXPECT_EQ(IDFromStr64Lenient(v.base64), v.data);  // no "+" or "/" in these
  }
}

TEST(IDTextTest, LenientFormsKeepTheGroupsBeforeTheFirstBadOne) {
  // "foobar" is MZXW6YTB OI (base32) and Zm9v YmFy (base64).
  struct Case {
    const char* text;
    const char* bytes;
  };
  const Case base32[] = {
      {"MZXW6YTBOI", "foobar"},
      {"MZXW6YTB\r\nOI", "foobar"},      // line ends skipped
      {"M\nZXW6YTBO\rI\n", "foobar"},   // anywhere
      {"mzxw6ytboi", ""},                // lower case is outside the alphabet
      {"MZXW6YTBoi", "fooba"},           // the complete group before it
      {"MZXW6YTBOI!", "fooba"},
      {"MZXW6YT!OI", ""},
      {"MZXW6YTBO", "fooba"},            // 9 characters: a last group of 1 does not decode
      {"MZXW6YTBOI==MZXW", "fooba"},     // padding inside the text
      {"MZ======MZXW6YTB", ""},          // a padded group before another
      {"MZXR", "fo"},                    // unused bits not checked
  };
  for (const Case& c : base32) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IDFromUserStrLenient(c.text), c.bytes);
  }
  const Case base64[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Zm9vYmF", "foo"},                // no padding added
      {"Zm9v+mFy", "foo"},               // standard alphabet's '+' is not URL-safe
      {"Zm9vYg==", "foob"},
      {"Zm9vYg==Zm9v", "foo"},
      {"-_-_", "\xfb\xff\xbf"},
      {"Zh==", "f"},                     // unused bits not checked
      {"Z===", ""},
  };
  for (const Case& c : base64) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IDFromStr64Lenient(c.text), c.bytes);
  }
  const std::string id(32, '\x5a');
  EXPECT_EQ(IDFromUserStrLenient(UserStrFromID(id)), id);
  EXPECT_EQ(IDFromStr64Lenient(Str64FromID(id)), id);
}

TEST(IDTextTest, Hex) {
  EXPECT_EQ(HexLower("\x00\xab\x7f"s), "00ab7f");
  EXPECT_EQ(FromHex("00AB7f").value_or("?"), "\x00\xab\x7f"s);
  EXPECT_EQ(FromHex("").value_or("?"), "");
  for (const char* bad : {"0", "abc", "0g", "g0", " 0"})
    EXPECT_FALSE(FromHex(bad).has_value()) << bad;
}

}  // namespace
}  // namespace quor::util
