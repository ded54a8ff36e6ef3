/*
 * Pins the JSON form of integration records from both sides: the exact text written, the values
 * read back, and the errors for malformed input. The profile list runs through a table of inputs,
 * followed by a closer look at the values of one of them. Message contents are read, written again
 * and compared with the starting text.
 */
#include "quorlib/types/integration.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::types {
namespace {

TEST(IntegrationProfile, MarshalsInFieldOrderAndReadsBack) {
  // The explicit length 2 builds the id from raw bytes; 01 02 is "AQI=" in base64.
  IntegrationProfile p{std::string("\x01\x02", 2), "profile", 1700000000000, 1700000000001};
  Bytes json = MarshalIntegrationProfile(p);
  // Comparing the whole text fixes member order, spelling and the lack of white space, which a
  // read-back alone would not notice.
  EXPECT_EQ(
      json,
      R"({"integrationPubId":"AQI=","content":"cHJvZmlsZQ==","creationTime":1700000000000,"updateTime":1700000000001})");
  auto back = UnmarshalIntegrationProfile(json);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, p);
}

TEST(IntegrationProfile, ListForms) {
  struct Case {
    const char* title;
    const char* json;
    size_t want_count;       // when want_error is empty
    const char* want_error;  // start of the error text
  };
  // A null element counts as a profile because decoding null succeeds and leaves the fresh record
  // at its defaults. The error rows tell three levels apart: the list itself, one element, and one
  // member of an element.
  for (const Case& c : {
           Case{"Null", "null", 0, ""},
           Case{"Empty", "[]", 0, ""},
           Case{"Two",
                R"([{"integrationPubId":"AA=="},{"IntegrationPubID":"AQ==","updateTime":5}])", 2,
                ""},
           Case{"NullElementIsEmptyProfile", "[null]", 1, ""},
           Case{"NotAList", "{}", 0,
                "cannot unmarshal object into value of type []IntegrationProfile"},
           Case{"ElementNotObject", "[1]", 0,
                "cannot unmarshal number into value of type IntegrationProfile"},
           Case{
               "NegativeTime", R"([{"creationTime":-1}])", 0,
               "cannot unmarshal number into field IntegrationProfile.creationTime of type uint64"},
           Case{"NotJSON", "[", 0, "parse error"},
       }) {
    SCOPED_TRACE(c.title);
    auto r = UnmarshalIntegrationProfiles(c.json);
    // An empty want_error starts with the terminating zero, so this is false for the rows that
    // expect success.
    if (*c.want_error) {
      ASSERT_FALSE(r);
      // Only the start is compared, as the parser adds the position and details after "parse
      // error".
      EXPECT_TRUE(r.error().Text().starts_with(c.want_error)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->size(), c.want_count);
  }
  // The table checks counts only, so this reads the "Two" input again for its values. The second
  // key differs in case from the bound name and must still reach the field.
  auto two = UnmarshalIntegrationProfiles(
      R"([{"integrationPubId":"AA=="},{"IntegrationPubID":"AQ==","updateTime":5}])");
  ASSERT_TRUE(two);
  // "AA==" is one zero byte. A plain "\0" literal would compare as an empty string, hence the
  // count constructor.
  EXPECT_EQ((*two)[0].IntegrationPubID, std::string(1, '\0'));
  EXPECT_EQ((*two)[1].IntegrationPubID, "\x01");
  EXPECT_EQ((*two)[1].UpdateTime, 5u);
}

TEST(InboundIntegrationMessageContent, ReadsTextAndBase64Data) {
  auto c =
      UnmarshalInboundIntegrationMessageContent(R"({"text":"deploy done","data":"eyJhIjoxfQ=="})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Text, "deploy done");
  // Data holds the decoded bytes as they are; the JSON inside them is not parsed.
  EXPECT_EQ(c->Data, R"({"a":1})");

  auto json = MarshalInboundIntegrationMessageContent(*c);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(*json, R"({"text":"deploy done","data":"eyJhIjoxfQ=="})");

  // "%" is outside the base64 alphabet, so the decoder rejects it; the next line fails earlier, on
  // the array's kind.
  EXPECT_FALSE(UnmarshalInboundIntegrationMessageContent(R"({"text":"x","data":"%%"})"));
  EXPECT_FALSE(UnmarshalInboundIntegrationMessageContent(R"({"text":["x"]})"));
}

TEST(InboundIntegrationMessageContent, InvalidUtf8TextFailsToMarshal) {
  // The bytes FF and FE never occur in UTF-8, so the JSON writer must refuse them.
  InboundIntegrationMessageContent c{std::string("\xff\xfe", 2), ""};
  auto json = MarshalInboundIntegrationMessageContent(c);
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().Text().find("UTF-8"), std::string::npos) << json.error().Text();
}

}  // namespace
}  // namespace quor::types
