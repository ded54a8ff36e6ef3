// The one decoder of argument records, on a record with a field of every kind.

#include "quorappglue/glue/arg_decoder.h"

#include <gtest/gtest.h>

#include <array>

namespace quor::glue {
namespace {

// Having both Fields() and kTypeName makes this a NestedRecord, so it can be the element type of a
// list; its type name then appears in the field list as "[]Item".
struct Item {
  std::string FileName;
  std::string ID;
  static constexpr std::string_view kTypeName = "Item";
  static auto Fields() {
    return std::array{Field<&Item::FileName>("FileName"), Field<&Item::ID>("ID")};
  }
};

// A nested record whose type name differs from the C++ name of its type.
struct SearchOptions {
  // A list inside a nested record, which lets the tests check that error paths are joined with a
  // dot, as in 'Options.Users'.
  std::vector<std::string> Users;
  static constexpr std::string_view kTypeName = "Options";
  static auto Fields() { return std::array{Field<&SearchOptions::Users>("Users")}; }
};

// The top-level record of these tests. It has Fields() but no kTypeName, so DecodeRecord accepts
// it while it could not be used as a field of another record. The numbers and the flag need their
// initial values because the decoder does not touch a field whose member is absent or null.
struct AllKinds {
  int64_t SessionID = 0;
  std::string Text;
  int32_t Small = 0;
  uint32_t Count = 0;
  bool Flag = false;
  std::vector<std::string> ChannelHashIDs;
  ByteList Data;
  std::vector<Item> Attachments;
  std::map<std::string, std::string> Preferences;
  AnyMap OtherData;
  SearchOptions Options;
  static auto Fields() {
    using S = AllKinds;
    // The order matters to the FieldList test, which expects 11 entries and reads numbers 0, 6, 7
    // and 10 by position.
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Text>("Text"),
                      Field<&S::Small>("Small"),
                      Field<&S::Count>("Count"),
                      Field<&S::Flag>("Flag"),
                      Field<&S::ChannelHashIDs>("ChannelHashIDs"),
                      Field<&S::Data>("Data"),
                      Field<&S::Attachments>("Attachments"),
                      Field<&S::Preferences>("Preferences"),
                      Field<&S::OtherData>("OtherData"),
                      Field<&S::Options>("Options")};
  }
};

// `text` must be well-formed JSON, since parse throws on a syntax error; only decoding failures
// come back through the Result. It must also hold an object, as DecodeRecord requires.
Result<AllKinds> Decode(std::string_view text) {
  AllKinds record;
  QUOR_TRY(DecodeRecord(nlohmann::json::parse(text), record));
  return record;
}

// Gives empty text when decoding succeeds, so a case that expects an error line fails on the
// comparison instead of reading a missing error.
std::string ErrorOf(std::string_view text) {
  Result<AllKinds> r = Decode(text);
  return r ? "" : r.error().Text();
}

// Besides the plain values, the input has a member that matches no field ("Unknown") and
// lower-case keys inside the second attachment, which shows that the case-blind lookup also
// applies in nested records.
TEST(ArgDecoder, EveryKindDecodes) {
  Result<AllKinds> r = Decode(R"({
      "SessionID": 3, "Text": "hi", "Small": -7, "Count": 4000000000, "Flag": true,
      "ChannelHashIDs": ["A", "B"], "Data": [0, 255, 17],
      "Attachments": [{"FileName": "a.txt", "ID": "x"}, {"filename": "b", "id": "y"}],
      "Preferences": {"k": "v"}, "OtherData": {"n": 1.5, "o": {"p": [1]}},
      "Options": {"Users": ["U1"]}, "Unknown": 12})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SessionID, 3);
  EXPECT_EQ(r->Text, "hi");
  EXPECT_EQ(r->Small, -7);
  // Above the largest int32_t, 2147483647, so it would come out negative if the field were decoded
  // as signed.
  EXPECT_EQ(r->Count, 4000000000u);
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(r->ChannelHashIDs, (std::vector<std::string>{"A", "B"}));
  // The length is given because the first byte is zero; without it the string would end before
  // that byte and be empty.
  EXPECT_EQ(r->Data.bytes, std::string("\x00\xff\x11", 3));
  ASSERT_EQ(r->Attachments.size(), 2u);
  EXPECT_EQ(r->Attachments[1].FileName, "b");
  EXPECT_EQ(r->Attachments[1].ID, "y");
  EXPECT_EQ(r->Preferences.at("k"), "v");
  ASSERT_TRUE(r->OtherData.has_value());
  EXPECT_EQ((*r->OtherData)["o"]["p"][0], 1);
  EXPECT_EQ(r->Options.Users, std::vector<std::string>{"U1"});
}

// In byte order the keys run "TEXT", "Text", "text", so a lookup with the case-blind scan alone
// would return "upper". Only the exact search made first gives "exact".
TEST(ArgDecoder, KeysExactFirstThenWithoutCase) {
  Result<AllKinds> r = Decode(R"({"sessionid": 5, "TEXT": "upper", "text": "lower", "Text": "exact"})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SessionID, 5);
  EXPECT_EQ(r->Text, "exact");
}

TEST(ArgDecoder, NullAndAbsentMembersKeepZeroValues) {
  Result<AllKinds> r = Decode(R"({"SessionID": null, "Text": null, "OtherData": null,
                                  "ChannelHashIDs": null, "Options": null})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SessionID, 0);
  EXPECT_FALSE(r->OtherData.has_value()) << "null leaves no map";
  r = Decode(R"({"OtherData": {}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OtherData.has_value()) << "an empty object is a map";
}

// Each case names just some of the fields; the columns for the others expect 0, which also shows
// that one number does not spill into another field.
TEST(ArgDecoder, Numbers) {
  struct Case {
    const char* params;
    int64_t session;
    int32_t small;
    uint32_t count;
  };
  // 2147483648 is 2^31, which sets just the sign bit of 32 bits and so reads as INT32_MIN.
  // 18446744073709551615 has all 64 bits set and reads as -1. The values with a fraction or an
  // exponent take the floating-point path through LowBits, the others the integer path. For -1e19
  // the result is 2^64 - 10^19 = 8446744073709551616, a positive number, because the magnitude is
  // larger than an int64_t can hold.
  const Case cases[] = {
      {R"({"SessionID": 1.9})", 1, 0, 0},
      {R"({"SessionID": -1.9})", -1, 0, 0},
      {R"({"Small": 1099511627781})", 0, 5, 0},  // 2^40 + 5: the low 32 bits
      {R"({"Count": 1099511627781})", 0, 0, 5},
      {R"({"Small": 2147483648})", 0, INT32_MIN, 0},
      {R"({"Small": 1099511627781.7})", 0, 5, 0},
      {R"({"SessionID": 9223372036854775807})", INT64_MAX, 0, 0},
      {R"({"SessionID": 18446744073709551615})", -1, 0, 0},
      {R"({"SessionID": -0.5, "Count": -0.0})", 0, 0, 0},
      // Beyond every integer type: reduced modulo 2^64 before conversion (the low 64 bits
      // of 1e300 and of 2^64 + 2^12 as doubles).
      {R"({"SessionID": 1e300, "Small": 1e300, "Count": 1e300})", 0, 0, 0},
      {R"({"SessionID": 18446744073709555712.0})", 4096, 0, 0},
      {R"({"SessionID": -1e19})", static_cast<int64_t>(0 - 10000000000000000000ull), 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the input text to the failure message, as the checks below are the same lines for all
    // cases.
    SCOPED_TRACE(c.params);
    Result<AllKinds> r = Decode(c.params);
    // ASSERT leaves the whole test, so the cases after a failed decode are not run; the EXPECT
    // checks below let the loop go on.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->SessionID, c.session);
    EXPECT_EQ(r->Small, c.small);
    EXPECT_EQ(r->Count, c.count);
  }
  Result<AllKinds> bytes = Decode(R"({"Data": [256, 257.9, 1e300]})");
  ASSERT_TRUE(bytes);
  // The low 8 bits are kept: 256 is 0x100 and gives 0, 257.9 drops to 257 and gives 1, and 1e300
  // is a multiple of 2^64 and gives 0.
  EXPECT_EQ(bytes->Data.bytes, std::string("\x00\x01\x00", 3));
}

TEST(ArgDecoder, ErrorLines) {
  struct Case {
    const char* params;
    const char* line;
  };
  // Each input holds exactly one wrong value, to fit the fixed "1 error(s)" heading in the loop.
  // The paths show how names grow: an index for a list element, a key for a map entry, a dot for a
  // nested field. The number in an overflow line is the one received, -2.5, not its integer part.
  const Case cases[] = {
      {R"({"Text": 5})", "'Text' expected type 'string', got unconvertible type 'float64'"},
      {R"({"Flag": 1})", "'Flag' expected type 'bool', got unconvertible type 'float64'"},
      {R"({"SessionID": "1"})", "'SessionID' expected type 'int64', got unconvertible type 'string'"},
      {R"({"Small": true})", "'Small' expected type 'int32', got unconvertible type 'bool'"},
      {R"({"Count": -1})", "cannot parse 'Count', -1.000000 overflows uint32"},
      {R"({"Data": [1, -2.5]})", "cannot parse 'Data[1]', -2.500000 overflows uint8"},
      {R"({"Data": "AQI="})", "'Data': source data must be an array or slice, got string"},
      {R"({"ChannelHashIDs": ["a", "b", 3]})",
       "'ChannelHashIDs[2]' expected type 'string', got unconvertible type 'float64'"},
      {R"({"ChannelHashIDs": {}})", "'ChannelHashIDs': source data must be an array or slice, got map"},
      {R"({"Options": {"Users": "U"}})", "'Options.Users': source data must be an array or slice, got string"},
      {R"({"Options": []})", "'Options' expected a map, got 'slice'"},
      {R"({"Attachments": [{"ID": 4}]})",
       "'Attachments[0].ID' expected type 'string', got unconvertible type 'float64'"},
      {R"({"Preferences": {"k": [1]}})",
       "'Preferences[k]' expected type 'string', got unconvertible type '[]interface {}'"},
      {R"({"OtherData": "x"})", "'OtherData' expected a map, got 'string'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Compares the whole text, so a second, unexpected error line would fail the case too.
    EXPECT_EQ(ErrorOf(c.params), std::string("1 error(s) decoding:\n\n* ") + c.line);
  }
}

// The table tries Text before Flag, so the lines are added in that order and the expected text
// holds only if Finish sorts them. The valid SessionID does not turn the result into a success.
TEST(ArgDecoder, AllFailuresCollectedAndSorted) {
  Result<AllKinds> r = Decode(R"({"Text": 1, "Flag": "no", "SessionID": 4})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "2 error(s) decoding:\n\n"
            "* 'Flag' expected type 'bool', got unconvertible type 'string'\n"
            "* 'Text' expected type 'string', got unconvertible type 'float64'");
}

TEST(ArgDecoder, FieldList) {
  auto fields = FieldList<AllKinds>();
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"SessionID", "int64"}));
  // ByteList is a struct of its own but is listed as a list of 8-bit numbers, the form it has in
  // JSON.
  EXPECT_EQ(fields[6].second, "[]uint8");
  EXPECT_EQ(fields[7].second, "[]Item");
  // Comes from kTypeName, so it is neither the C++ type name nor taken from the field's name,
  // which happens to be the same.
  EXPECT_EQ(fields[10].second, "Options");
}

}  // namespace
}  // namespace quor::glue
