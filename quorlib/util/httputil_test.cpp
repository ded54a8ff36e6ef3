/*
 * Checks the reply header parsers, the e-mail helpers and the joining of a hash with its hint
 * against fixed inputs. The header tests share a fixture that builds a one-entry header map and
 * captures log output, so each parse is judged by both its result and what it logged. They take
 * the captured lines after a parse or a group of silent ones, because a leftover line would be
 * counted against the next check.
 */
#include "quorlib/util/httputil.h"

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::util {
namespace {

using namespace std::string_literals;

class HeaderTest : public ::testing::Test {
 protected:
  // An empty `values` gives a header that is present but has no value, which the parsers must
  // treat like an absent one.
  static HeaderMap One(const std::string& name, std::vector<std::string> values) {
    return HeaderMap{{name, std::move(values)}};
  }
  // Log lines without their date prefix and line end.
  quor::testing::LogCapture log_{quor::testing::CaptureSink::Form::kBody};
};

TEST_F(HeaderTest, ContentLength) {
  struct Case {
    std::vector<std::string> values;
    std::optional<int64_t> want;
    const char* log;  // nullptr: nothing logged
  };
  // 9223372036854775807 is the largest int64_t, so the value one higher must fail instead of
  // wrapping. In the "1\n2" case the log shows the line feed in two forms: \x0a in the quoted
  // value and \n in the parser's error.
  const Case cases[] = {
      {{"123"}, 123, nullptr},
      {{"0"}, 0, nullptr},
      {{"9223372036854775807"}, INT64_MAX, nullptr},
      {{"7", "junk"}, 7, nullptr},  // only the first value counts
      {{}, std::nullopt, nullptr},
      {{"12a"},
       std::nullopt,
       "error: can't parse Content-Length '12a': parsing \"12a\": invalid syntax"},
      {{"9223372036854775808"},
       std::nullopt,
       "error: can't parse Content-Length '9223372036854775808': parsing \"9223372036854775808\": "
       "value out of range"},
      {{"1\n2"},
       std::nullopt,
       "error: can't parse Content-Length '1\\x0a2': parsing \"1\\n2\": invalid syntax"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseContentLengthHeader(One("Content-Length", c.values)), c.want);
    auto lines = log_.sink().Take();
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Stops the test here on a wrong count, since lines[0] does not exist when nothing was
      // logged.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.log);
    }
  }
  EXPECT_EQ(ParseContentLengthHeader({}), std::nullopt);
  // A number under another header name must not be picked up, and like a missing header it logs
  // nothing.
  EXPECT_EQ(ParseContentLengthHeader(One("Content-Range", {"5"})), std::nullopt);
  EXPECT_TRUE(log_.sink().Take().empty());
}

TEST_F(HeaderTest, RetryAfter) {
  EXPECT_EQ(ParseRetryAfterHeader(One("Retry-After", {"120"})), 120);
  EXPECT_EQ(ParseRetryAfterHeader({}), std::nullopt);
  // Covers both calls above: neither a good value nor an absent header may log.
  EXPECT_TRUE(log_.sink().Take().empty());
  EXPECT_EQ(ParseRetryAfterHeader(One("Retry-After", {"Wed, 21 Oct 2015 07:28:00 GMT"})),
            std::nullopt);
  EXPECT_EQ(
      log_.sink().Take(),
      std::vector<std::string>{"error: can't parse Retry-After 'Wed, 21 Oct 2015 07:28:00 GMT'"});
}

TEST_F(HeaderTest, ContentRange) {
  struct Case {
    std::string value;
    std::optional<ContentRange> want;
    const char* log;
  };
  // The table matches only a fragment of the log line, enough to tell a failed pattern from a
  // number that is too large; the full texts are checked after the loop.
  const char* const kNoMatch = "unparseable";
  const Case cases[] = {
      {"bytes 0-99/1000", ContentRange{0, 99, 1000}, nullptr},
      {"bytes 007-8/9", ContentRange{7, 8, 9}, nullptr},
      {"bytes */1000", std::nullopt, kNoMatch},
      {"bytes 0-99/*", std::nullopt, kNoMatch},
      {" bytes 0-99/1000", std::nullopt, kNoMatch},
      {"bytes 0-99/1000 ", std::nullopt, kNoMatch},
      {"bytes 0-99/1000\n", std::nullopt, kNoMatch},
      {"Bytes 0-99/1000", std::nullopt, kNoMatch},
      {"bytes -1-99/1000", std::nullopt, kNoMatch},
      {"bytes +1-99/1000", std::nullopt, kNoMatch},
      {"bytes 0-99", std::nullopt, kNoMatch},
      {"bytes 0--99/1000", std::nullopt, kNoMatch},
      {"", std::nullopt, kNoMatch},
      {"bytes 0-99999999999999999999/1000", std::nullopt, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The second value is well formed, so a parser that fell through to it would return 0, 1, 2
    // where nullopt is wanted.
    auto got = ParseContentRangeHeader(One("Content-Range", {c.value, "bytes 0-1/2"}));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.want->first);
      EXPECT_EQ(got->last, c.want->last);
      EXPECT_EQ(got->total, c.want->total);
    }
    auto lines = log_.sink().Take();
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    }
  }
  ParseContentRangeHeader(One("Content-Range", {"bytes */1000"}));
  EXPECT_EQ(log_.sink().Take(),
            std::vector<std::string>{"error: unparseable ContentRange 'bytes */1000'"});
  // Here the total overflows, not the last byte as in the table, and the parser's error quotes
  // just that number.
  ParseContentRangeHeader(One("Content-Range", {"bytes 1-2/99999999999999999999"}));
  EXPECT_EQ(
      log_.sink().Take(),
      std::vector<std::string>{"error: can't parse ContentRange 'bytes 1-2/99999999999999999999': "
                               "parsing \"99999999999999999999\": value out of range"});
  EXPECT_EQ(ParseContentRangeHeader({}), std::nullopt);
  EXPECT_TRUE(log_.sink().Take().empty());
}

TEST(EmailTest, IsEmailAddress) {
  EXPECT_TRUE(IsEmailAddress("a@b"));
  // A lone "@" is enough here, although GetDomainFromEmail refuses an empty domain.
  EXPECT_TRUE(IsEmailAddress("@"));
  EXPECT_FALSE(IsEmailAddress("ab"));
  EXPECT_FALSE(IsEmailAddress(""));
}

TEST(EmailTest, GetDomainFromEmail) {
  struct Case {
    std::string text;
    const char* domain;  // nullptr: fails with `error`
    std::string error;
  };
  // An empty part before "@" is accepted, while a second "@" is a format error.
  const Case cases[] = {
      {"Ann@Example.COM", "example.com", ""},
      {"@host", "host", ""},
      {"a@b@c", nullptr, "Wrong email format: a@b@c"},
      {"plain", nullptr, "Wrong email format: plain"},
      {"", nullptr, "Wrong email format: "},
      {"ann@", nullptr, "Wrong email format, empty domain: ann@"},
  };
  for (const Case& c : cases) {
    auto got = GetDomainFromEmail(c.text);
    if (c.domain != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.domain);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(HashHintTest, JoinHashIDWithHint) {
  const Bytes hash(32, '\x01');
  // The s suffix keeps the leading zero byte; as a plain C string the literal would end there and
  // the hint would be empty.
  const Bytes hint = "\0\x02\x03\x04\x05\x06\x07\x08"s;
  const Bytes joined = JoinHashIDWithHint(hash, hint);
  // 32 hash bytes plus 8 hint bytes. The comparison below would still hold if the hint had been
  // cut short, so the size is checked separately.
  EXPECT_EQ(joined.size(), 40u);
  EXPECT_EQ(joined, hash + hint);
}

}  // namespace
}  // namespace quor::util
