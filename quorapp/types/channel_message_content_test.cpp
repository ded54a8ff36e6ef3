/*
 * Checks the JSON form of a channel's name and purpose in both directions, with tables of cases:
 * exact output and the way back first, then lenient and refused input.
 */
#include "quorapp/types/channel_message_content.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::apptypes {
namespace {

TEST(ChannelMessageContent, WritesNameThenPurpose) {
  struct Case {
    ChannelMessageContent content;
    const char* want;
  };
  // The third case shows that quotes, backslashes and newlines are escaped while a two-byte UTF-8
  // letter passes through unchanged.
  for (const Case& c : {
           Case{{"general", "talk"}, R"({"name":"general","purpose":"talk"})"},
           Case{{"", ""}, R"({"name":"","purpose":""})"},
           Case{{"quote\"back\\slash", "line\nend \xc3\xa9"},
                "{\"name\":\"quote\\\"back\\\\slash\",\"purpose\":\"line\\nend \xc3\xa9\"}"},
       }) {
    auto json = MarshalChannelMessageContent(c.content);
    ASSERT_TRUE(json) << json.error().Text();
    EXPECT_EQ(*json, c.want);
    auto back = UnmarshalChannelMessageContent(*json);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.content);
  }
  // The byte 0xC3 opens a two-byte sequence that never continues, so the text is not valid UTF-8.
  EXPECT_FALSE(MarshalChannelMessageContent({"\xc3", "x"}));
}

TEST(ChannelMessageContent, Reads) {
  struct Case {
    const char* title;
    const char* json;
    ChannelMessageContent want;
    const char* want_error;  // start of the text; empty for success
  };
  // A bare null reads as empty content, while a string in place of the object is an error, and so
  // are stray bytes after a complete object.
  for (const Case& c : {
           Case{"KeysAnyCase", R"({"Name":"n","PURPOSE":"p"})", {"n", "p"}, ""},
           Case{"MissingAndExtra", R"({"name":"n","topic":"t"})", {"n", ""}, ""},
           Case{"Null", "null", {"", ""}, ""},
           Case{"WrongType",
                R"({"name":["n"]})",
                {},
                "cannot unmarshal array into field ChannelMessageContent.name of type string"},
           Case{"NotObject",
                R"("n")",
                {},
                "cannot unmarshal string into value of type ChannelMessageContent"},
           Case{"NotJSON", "{", {}, "parse error"},
           Case{"Padded", "{\"name\":\"n\"}\x0b\x0b", {}, "parse error"},
       }) {
    SCOPED_TRACE(c.title);
    auto r = UnmarshalChannelMessageContent(c.json);
    // For error cases the expected content is not looked at.
    if (*c.want_error) {
      ASSERT_FALSE(r);
      // Only the start is compared, which leaves the rest of the parser's message free.
      EXPECT_TRUE(r.error().Text().starts_with(c.want_error)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace quor::apptypes
