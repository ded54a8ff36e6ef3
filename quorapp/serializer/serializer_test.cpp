/*
 * Runs message bodies through the public serializer functions and checks what comes back: the
 * version, the text, the full bytes, the stored bytes, the errors and the log lines. A table of
 * raw bodies goes through NewFromData in one parameterised test, which puts each body through the
 * same sequence of reading, writing and storing. The other tests cover what the table cannot: JSON
 * without a version byte, targets that do not fit the body, and bodies built locally instead of
 * parsed. TextOf hides the difference between the versions, so that a check on the text reads the
 * same for both.
 */
#include "quorapp/serializer/serializer.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quor::serializer {
namespace {

using namespace std::string_literals;

using quor::testing::LogCapture;

// The record the store reads the text with.
std::string TextOf(const Serializer& s) {
  std::string text;
  // The target must suit the version: a text body refuses a record and a JSON object refuses a
  // string variable. The checks here are EXPECT and not ASSERT because ASSERT returns without a
  // value, which a function returning a string cannot do.
  if (s.Version() == kUtf8Version) {
    EXPECT_TRUE(s.Get(&text));
  } else {
    types::JSONRecord record("textOnly");
    // The record only points at the local string, so the string has to outlive the Get call. A
    // body without a text member leaves it empty, which is why cases such as JSONEmptyObject need
    // no want_text.
    record.Text("Text", &text);
    EXPECT_TRUE(s.Get(&record));
  }
  return text;
}

// A JSON body nested `levels` deep: the object, then arrays inside it.
std::string Nested(int levels) {
  // The object counts as one level and the arrays make up the rest: Nested(3) gives {"a":[[]]},
  // one object and two arrays. Pass at least 2, since with 1 the member would have no value and
  // the result would not be JSON.
  return R"({"a":)"s + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// One body and everything expected of it. When want_error is set, the test stops after checking
// the error, so the fields after it are not looked at.
struct ReadCase {
  const char* title = "";
  // A std::string, so that a body can hold NUL bytes. A literal with a NUL inside needs the s
  // suffix, or it is cut at the first NUL.
  std::string data{};
  // Either the error NewFromData gives (a prefix, for parser causes) ...
  std::string want_error{};
  // ... or what the body gives back.
  uint8_t want_version = 0;
  std::string want_text{};
  std::string want_serialized{};
  // An empty string here is not the same as nullopt: it expects success with no bytes, as for a
  // JSON body that holds only "Text".
  std::optional<std::string> want_storage{};  // nullopt: NoExternalStorageError
  std::string want_log{};                     // the warning line, when one is due
};

class NewFromDataTest : public ::testing::TestWithParam<ReadCase> {};

// The order matters at the end: Serialize is called again after ReSerializeForStorage, to show
// that leaving out "Text" for storage worked on a copy and not on the body.
TEST_P(NewFromDataTest, Reads) {
  const ReadCase& c = GetParam();
  {
    // TakeUtf8Text reads a text body as the body's own Get does, and leaves every other
    // body as it is.
    Bytes taken = c.data;
    std::optional<std::string> text = TakeUtf8Text(taken);
    // Only a real version 2 byte counts here. A body such as "\x07hi" also ends up as a text body
    // in NewFromData, but TakeUtf8Text must give nullopt for it and leave its bytes alone.
    if (!c.data.empty() && c.data[0] == '\x02') {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.want_text);
    } else {
      EXPECT_FALSE(text.has_value());
      EXPECT_EQ(taken, c.data);
    }
  }
  // Has to exist before NewFromData runs, because the warning about an unknown version is logged
  // during that call.
  LogCapture log;
  auto s = NewFromData(c.data);
  if (!c.want_error.empty()) {
    ASSERT_FALSE(s);
    // A prefix is enough because the parser's own wording follows in some cases. Where the table
    // spells out the whole message, the prefix check covers all of that text.
    EXPECT_TRUE(s.error().Text().starts_with(c.want_error)) << s.error().Text();
    EXPECT_TRUE(log.Lines().empty());
    return;
  }
  ASSERT_TRUE(s) << s.error().Text();
  // The first star opens the Result, the second the unique_ptr inside it. The body stays owned by
  // s, so the reference is good until the test ends.
  const Serializer& body = **s;
  EXPECT_EQ(body.Version(), c.want_version);
  EXPECT_EQ(TextOf(body), c.want_text);

  auto serialized = body.Serialize();
  ASSERT_TRUE(serialized) << serialized.error().Text();
  EXPECT_EQ(*serialized, c.want_serialized);

  auto storage = body.ReSerializeForStorage();
  if (c.want_storage) {
    ASSERT_TRUE(storage) << storage.error().Text();
    EXPECT_EQ(*storage, *c.want_storage);
  } else {
    ASSERT_FALSE(storage);
    // Compares the error itself and not its text, because readers tell this error apart by
    // identity; an error that merely had the same wording would not do.
    EXPECT_TRUE(storage.error() == quorapperr::NoExternalStorageError) << storage.error().Text();
  }
  // Storing took nothing away from the body.
  EXPECT_EQ(*body.Serialize(), c.want_serialized);

  auto lines = log.Lines();
  if (c.want_log.empty()) {
    EXPECT_TRUE(lines.empty());
  } else {
    // Exactly one line, although the body has by now been read, serialized twice and prepared for
    // storage: the warning belongs to NewFromData alone.
    ASSERT_EQ(lines.size(), 1u);
    // Only the end is compared, so whatever the logger puts before the message is ignored,
    // provided a space separates the two.
    EXPECT_TRUE(lines[0].ends_with(" " + c.want_log + "\n")) << lines[0];
  }
}

// Starts the message of each refused JSON body. Cases with a fixed cause append it; those where
// the parser words the cause use this prefix alone.
const std::string kUnreadable = "Error at creating JSON serializer: ";

// The titles become test names, so they must be unique and made of letters and digits. Take care
// when adding data: a \x escape swallows each hex digit that follows it, so "\x02hello" works but
// a text starting with a digit or a to f would need a split literal. Bodies of an unknown version
// do not write back to their input: "\x07hi" becomes a text body and is written as "\x02\x07hi".
// At the nesting limit of 512 the body is one object around 511 arrays, and one array more is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, NewFromDataTest,
    ::testing::Values(
        ReadCase{.title = "Empty", .data = "", .want_error = "Unreadable input"},
        ReadCase{.title = "TextEmpty",
                 .data = "\x02",
                 .want_version = 2,
                 .want_text = "",
                 .want_serialized = "\x02"},
        ReadCase{.title = "Text",
                 .data = "\x02hello",
                 .want_version = 2,
                 .want_text = "hello",
                 .want_serialized = "\x02hello"},
        // Not validated as UTF-8; NUL bytes kept.
        ReadCase{.title = "TextRawBytes",
                 .data = "\x02\xff\xfe\0x"s,
                 .want_version = 2,
                 .want_text = "\xff\xfe\0x"s,
                 .want_serialized = "\x02\xff\xfe\0x"s},
        ReadCase{.title = "TextLooksLikeJSON",
                 .data = "\x02{\"Text\":\"hi\"}",
                 .want_version = 2,
                 .want_text = "{\"Text\":\"hi\"}",
                 .want_serialized = "\x02{\"Text\":\"hi\"}"},
        ReadCase{.title = "UnknownVersion7",
                 .data = "\x07hi",
                 .want_version = 2,
                 .want_text = "\x07hi",
                 .want_serialized = "\x02\x07hi",
                 .want_log = "warn: Unknown serializer version 7, defaulting to Utf8"},
        ReadCase{.title = "UnknownVersion0",
                 .data = "\0"s,
                 .want_version = 2,
                 .want_text = "\0"s,
                 .want_serialized = "\x02\0"s,
                 .want_log = "warn: Unknown serializer version 0, defaulting to Utf8"},
        ReadCase{.title = "UnknownVersion255",
                 .data = "\xff{}",
                 .want_version = 2,
                 .want_text = "\xff{}",
                 .want_serialized = "\x02\xff{}",
                 .want_log = "warn: Unknown serializer version 255, defaulting to Utf8"},
        ReadCase{.title = "JSONNothingAfterVersion", .data = "\x03", .want_error = kUnreadable},
        ReadCase{.title = "JSONArray",
                 .data = "\x03[1]",
                 .want_error = kUnreadable + "cannot unmarshal array into value of type object"},
        ReadCase{.title = "JSONString",
                 .data = "\x03\"x\"",
                 .want_error = kUnreadable + "cannot unmarshal string into value of type object"},
        ReadCase{.title = "JSONBroken", .data = "\x03{\"a\":", .want_error = kUnreadable},
        ReadCase{.title = "JSONTrailingGarbage", .data = "\x03{} {}", .want_error = kUnreadable},
        ReadCase{
            .title = "JSONInvalidUtf8", .data = "\x03{\"a\":\"\xff\"}", .want_error = kUnreadable},
        ReadCase{.title = "JSONNull",
                 .data = "\x03null",
                 .want_version = 3,
                 .want_text = "",
                 .want_serialized = "\x03null",
                 .want_storage = ""},
        ReadCase{.title = "JSONEmptyObject",
                 .data = "\x03{}",
                 .want_version = 3,
                 .want_serialized = "\x03{}",
                 .want_storage = ""},
        ReadCase{.title = "JSONOnlyText",
                 .data = "\x03{\"Text\":\"hi\"}",
                 .want_version = 3,
                 .want_text = "hi",
                 .want_serialized = "\x03{\"Text\":\"hi\"}",
                 .want_storage = ""},
        ReadCase{.title = "JSONTextAndData",
                 .data = "\x03{\"Text\":\"hi\",\"b\":1,\"a\":true}",
                 .want_version = 3,
                 .want_text = "hi",
                 .want_serialized = "\x03{\"Text\":\"hi\",\"a\":true,\"b\":1}",
                 .want_storage = "\x03{\"a\":true,\"b\":1}"},
        // Only the exact key "Text" is left out of storage; Get reads either spelling.
        ReadCase{.title = "JSONLowerCaseText",
                 .data = "\x03{\"text\":\"lo\"}",
                 .want_version = 3,
                 .want_text = "lo",
                 .want_serialized = "\x03{\"text\":\"lo\"}",
                 .want_storage = "\x03{\"text\":\"lo\"}"},
        ReadCase{.title = "JSONCompactedAndSorted",
                 .data = "\x03 {\n \"b\" : [ 1 , {\"y\":null,\"x\":\"\"} ] , \"a\" : false } ",
                 .want_version = 3,
                 .want_serialized = "\x03{\"a\":false,\"b\":[1,{\"x\":\"\",\"y\":null}]}",
                 .want_storage = "\x03{\"a\":false,\"b\":[1,{\"x\":\"\",\"y\":null}]}"},
        // Byte order of keys: upper case before lower case before non-ASCII.
        ReadCase{.title = "JSONKeyByteOrder",
                 .data = "\x03{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}",
                 .want_version = 3,
                 .want_serialized = "\x03{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}",
                 .want_storage = "\x03{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
        // Integers stay integers, whatever their size; other numbers keep their value.
        ReadCase{
            .title = "JSONNumbers",
            .data = "\x03{\"i\":-9007199254740993,\"u\":18446744073709551615,\"f\":1.5}",
            .want_version = 3,
            .want_serialized = "\x03{\"f\":1.5,\"i\":-9007199254740993,\"u\":18446744073709551615}",
            .want_storage = "\x03{\"f\":1.5,\"i\":-9007199254740993,\"u\":18446744073709551615}"},
        ReadCase{.title = "JSONDuplicateKeyLastWins",
                 .data = "\x03{\"a\":1,\"a\":2}",
                 .want_version = 3,
                 .want_serialized = "\x03{\"a\":2}",
                 .want_storage = "\x03{\"a\":2}"},
        ReadCase{.title = "JSONEscapes",
                 .data = "\x03{\"Text\":\"a\\u00e9\\n\\\"\"}",
                 .want_version = 3,
                 .want_text = "a\xc3\xa9\n\"",
                 .want_serialized = "\x03{\"Text\":\"a\xc3\xa9\\n\\\"\"}",
                 .want_storage = ""},
        ReadCase{.title = "JSONNestedAtLimit",
                 .data = "\x03" + Nested(kMaxJSONNesting),
                 .want_version = 3,
                 .want_serialized = "\x03" + Nested(kMaxJSONNesting),
                 .want_storage = "\x03" + Nested(kMaxJSONNesting)},
        ReadCase{.title = "JSONNestedBeyondLimit",
                 .data = "\x03" + Nested(kMaxJSONNesting + 1),
                 .want_error = kUnreadable + "nesting deeper than 512 levels"},
        ReadCase{.title = "JSONNestedFarBeyondLimit",
                 .data = "\x03" + Nested(200000),
                 .want_error = kUnreadable + "nesting deeper than 512 levels"}),
    [](const auto& info) { return std::string(info.param.title); });

// The input has no version byte but the output does: Serialize and ReSerializeForStorage both put
// byte 3 in front, so the result can be read again with NewFromData.
TEST(NewJSONSerializerFromData, ReadsObjectWithoutVersionByte) {
  auto s = NewJSONSerializerFromData(R"({"Text":"x","k":"v"})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Version(), kJSONVersion);
  EXPECT_EQ(*(*s)->Serialize(), "\x03{\"Text\":\"x\",\"k\":\"v\"}");
  EXPECT_EQ(*(*s)->ReSerializeForStorage(), "\x03{\"k\":\"v\"}");

  auto null_body = NewJSONSerializerFromData("null");
  ASSERT_TRUE(null_body);
  EXPECT_EQ(*(*null_body)->Serialize(), "\x03null");

  // A version byte is not skipped here.
  auto versioned = NewJSONSerializerFromData("\x03{}");
  // The byte 3 reaches the JSON parser as part of the input, where it is neither whitespace nor
  // the start of a value.
  ASSERT_FALSE(versioned);
  EXPECT_TRUE(versioned.error().Text().starts_with(kUnreadable)) << versioned.error().Text();
}

// The records the store reads bodies with.
struct TextOnly {
  std::string Text;
};
// Kept apart from TextOnly so that the same body is read twice, each time through a record that
// binds one member and has to pass over the others.
struct AttachmentsOnly {
  std::string Attachments;
};

TEST(Get, JSONBodyFillsRecordFieldsWithoutRegardToCase) {
  struct Case {
    const char* body;
    const char* want_text;
    const char* want_attachments;
  };
  // The word "kept" is the value each field starts with. Finding it afterwards proves that a
  // missing member, a null member or a null body left the field alone and did not empty it.
  for (const Case& c : {
           Case{R"({"Text":"upper","Attachments":"W10="})", "upper", "W10="},
           Case{R"({"text":"lower","attachments":"W10="})", "lower", "W10="},
           Case{R"({"TEXT":"shout"})", "shout", "kept"},
           Case{R"({"Text":null,"other":[1]})", "kept", "kept"},
           Case{"null", "kept", "kept"},
       }) {
    SCOPED_TRACE(c.body);
    auto s = NewJSONSerializerFromData(c.body);
    ASSERT_TRUE(s) << s.error().Text();
    TextOnly text_only{"kept"};
    types::JSONRecord text_record("textOnly");
    text_record.Text("Text", &text_only.Text);
    // Must succeed for each case, even where nothing is filled in: an absent member is not an
    // error.
    ASSERT_TRUE((*s)->Get(&text_record));
    EXPECT_EQ(text_only.Text, c.want_text);

    AttachmentsOnly attachments_only{"kept"};
    types::JSONRecord attachments_record("attachmentsOnly");
    attachments_record.Text("Attachments", &attachments_only.Attachments);
    ASSERT_TRUE((*s)->Get(&attachments_record));
    EXPECT_EQ(attachments_only.Attachments, c.want_attachments);
  }
}

TEST(Get, TargetsThatDoNotFit) {
  std::string text;
  types::JSONRecord record("textOnly");
  record.Text("Text", &text);
  struct Case {
    const char* title;
    std::string body;
    GetTarget target;
    const char* want_error;
  };
  // The null string pointer is cast because a bare nullptr would fit both pointer types of
  // GetTarget. The wrong target is only noticed by Get, so each body must first be read without
  // error.
  for (
      const Case& c : {
          Case{"TextBodyIntoRecord", "\x02hi", &record,
               "Expected string output format, got *textOnly"},
          Case{"TextBodyIntoNothing", "\x02hi", static_cast<std::string*>(nullptr),
               "Expected string output format, got <nil>"},
          Case{
              "JSONWrongMemberType", "\x03{\"Text\":5}", &record,
              "Error at JSON.Get: cannot unmarshal number into field textOnly.Text of type string"},
          Case{"JSONBodyIntoTextVariable", "\x03{\"Text\":\"hi\"}", &text,
               "Error at JSON.Get: cannot unmarshal object into value of type string"},
      }) {
    SCOPED_TRACE(c.title);
    auto s = NewFromData(c.body);
    ASSERT_TRUE(s) << s.error().Text();
    auto r = (*s)->Get(c.target);
    ASSERT_FALSE(r);
    // Compared in full, since these messages hold no parser wording. They name the record type
    // given to JSONRecord, "textOnly", and not the C++ type of the target.
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
}

TEST(NewJSONSerializer, BuildsBodyFromMembers) {
  // The list of pairs becomes a JSON object. Its keys are given out of order on purpose: they are
  // written as "Highlighted", "Text", "n", because upper case letters come before lower case ones
  // in byte order.
  nlohmann::json members = {{"Text", "hello"}, {"Highlighted", true}, {"n", 3}};
  auto s = NewJSONSerializer(members);
  ASSERT_TRUE(s) << s.error().Text();
  auto body = (*s)->Serialize();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "\x03{\"Highlighted\":true,\"Text\":\"hello\",\"n\":3}");
  // What is written reads back to the same bytes.
  auto again = NewFromData(*body);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->Serialize(), *body);
  EXPECT_EQ(TextOf(**again), "hello");

  auto null_body = NewJSONSerializer(nullptr);
  ASSERT_TRUE(null_body);
  EXPECT_EQ(*(*null_body)->Serialize(), "\x03null");

  // An array, a string and a number: valid JSON values, but none is an object or null, so each is
  // refused when the serializer is built and not later when it is written.
  for (const nlohmann::json& bad :
       {nlohmann::json::array({1}), nlohmann::json("x"), nlohmann::json(1)}) {
    auto r = NewJSONSerializer(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(r.error().Text().starts_with(kUnreadable)) << r.error().Text();
  }
}

TEST(NewJSONSerializer, WriterFailuresOnInvalidUtf8) {
  // Invalid UTF-8 can only come from a locally built body: received ones are validated.
  auto in_data = NewJSONSerializer({{"Text", "ok"}, {"b", "\xff"}});
  // Building succeeds although the byte 0xff can never occur in UTF-8; the texts are checked only
  // when they are written.
  ASSERT_TRUE(in_data);
  auto body = (*in_data)->Serialize();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Text().starts_with("Error serializing JSON: ")) << body.error().Text();
  // Fails as well, because the bad text sits in "b", which is among the members kept for storage.
  auto storage = (*in_data)->ReSerializeForStorage();
  ASSERT_FALSE(storage);
  EXPECT_TRUE(storage.error().Text().starts_with("Error at ReSerializeForStorage in JSON: "))
      << storage.error().Text();

  // Only in "Text": nothing else is stored, so storing has nothing to fail on.
  auto in_text = NewJSONSerializer({{"Text", "\xff"}});
  ASSERT_TRUE(in_text);
  // The whole body still includes "Text", so writing it fails, while the storage form of the same
  // body below drops that member and succeeds.
  EXPECT_FALSE((*in_text)->Serialize());
  auto empty = (*in_text)->ReSerializeForStorage();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
}

// The third text looks like a JSON body with its version byte. It must come back as text, because
// Serialize puts byte 2 before it and NewFromData looks at the first byte only. The last one
// checks that a NUL and a byte that is not UTF-8 survive.
TEST(NewUtf8Serializer, RoundTripsAnyText) {
  for (const std::string& text : {""s, "plain"s, "\x03{\"Text\":1}"s, "\0\xff"s}) {
    auto s = NewUtf8Serializer(text);
    EXPECT_EQ(s->Version(), kUtf8Version);
    auto body = s->Serialize();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "\x02" + text);
    auto back = NewFromData(*body);
    ASSERT_TRUE(back);
    EXPECT_EQ(TextOf(**back), text);
  }
}

}  // namespace
}  // namespace quor::serializer
