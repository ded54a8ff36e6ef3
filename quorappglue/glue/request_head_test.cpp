// The end of a request head and the fields it begins, found the same however its bytes are
// cut.

#include "quorappglue/glue/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quor::glue {
namespace {

TEST(HeadEnd, TheSameEndAndFieldsWhereverTheBytesAreCut) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<size_t> end;  // where the head ends
    size_t fields;
  } cases[] = {
      {"no fields", "GET / HTTP/1.1\r\n\r\n", 18, 0},
      {"a body after it", "POST /rpc HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", 50, 2},
      {"the next request after it", "GET / HTTP/1.1\r\nA: b\r\n\r\nGET / HTTP/1.1\r\nC: d\r\n\r\n",
       24, 1},
      {"folded lines", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\td\r\nE: f\r\n\r\n", 38, 2},
      {"an empty value", "GET / HTTP/1.1\r\nA:\r\nB: \r\n\r\n", 27, 2},
      // A bare LF ends no line: the parser would not end the head there.
      {"bare line feeds", "GET / HTTP/1.1\nA: b\n\nC: d\n\n", std::nullopt, 0},
      {"a bare line feed in a field", "GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", 26, 1},
      {"a lone carriage return", "GET / HTTP/1.1\r\nA: b\r\r\n\r\n", 25, 1},
      {"no end yet", "POST /rpc HTTP/1.1\r\nHost: a\r\nX: y", std::nullopt, 2},
      {"many tiny fields", "GET / HTTP/1.1\r\n" + [] {
         std::string fields;
         for (int i = 0; i < 150; ++i) fields += "a:\r\n";
         return fields;
       }() + "\r\n", 18 + 600, 150},
      {"what looks like a head after the end", "GET / HTTP/1.1\r\nA: b\r\n\r\n\r\nC: d\r\n\r\n", 24, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HeadEnd whole;
      EXPECT_EQ(whole.Find(c.bytes), c.end);
      EXPECT_EQ(whole.Fields(), c.fields);
    }
    // In two parts, cut anywhere, and a byte at a time.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      HeadEnd parts;
      std::optional<size_t> first = parts.Find(std::string_view(c.bytes).substr(0, cut));
      if (first) {
        EXPECT_EQ(first, c.end);
      } else {
        EXPECT_LE(parts.Fields(), c.fields);
        EXPECT_EQ(parts.Find(c.bytes), c.end);
      }
      EXPECT_EQ(parts.Fields(), c.fields);
    }
    HeadEnd bytes;
    std::optional<size_t> found;
    for (size_t n = 1; n <= c.bytes.size() && !found; ++n) {
      found = bytes.Find(std::string_view(c.bytes).substr(0, n));
    }
    EXPECT_EQ(found, c.end);
    EXPECT_EQ(bytes.Fields(), c.fields);
  }
}

// A field is counted as soon as its first byte has come, whatever comes after: a head of
// too many fields is told before its end, or the end of the field that passes.
TEST(HeadEnd, AFieldCountsFromItsFirstByte) {
  HeadEnd end;
  std::string head = "GET / HTTP/1.1\r\n";
  EXPECT_FALSE(end.Find(head));
  EXPECT_EQ(end.Fields(), 0u);
  head += "A";
  EXPECT_FALSE(end.Find(head));
  EXPECT_EQ(end.Fields(), 1u);
  head += ": b\r\n";
  EXPECT_FALSE(end.Find(head));
  EXPECT_EQ(end.Fields(), 1u);
  head += "\r";
  EXPECT_FALSE(end.Find(head));
  EXPECT_EQ(end.Fields(), 1u);
  head += "\n";
  EXPECT_EQ(end.Find(head), head.size());
}

}  // namespace
}  // namespace quor::glue
