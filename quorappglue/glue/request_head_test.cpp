// The end of a request head and the fields it begins, found the same however its bytes are
// cut.

#include "quorappglue/glue/request_head.h"

#include <gtest/gtest.h>

#include <cstdint>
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
    size_t start = 0;  // where its request line begins
  } cases[] = {
      {"no fields", "GET / HTTP/1.1\r\n\r\n", 18, 0},
      {"a body after it", "POST /rpc HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", 50, 2},
      {"the next request after it", "GET / HTTP/1.1\r\nA: b\r\n\r\nGET / HTTP/1.1\r\nC: d\r\n\r\n",
       24, 1},
      {"folded lines", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\td\r\nE: f\r\n\r\n", 38, 2},
      {"an empty value", "GET / HTTP/1.1\r\nA:\r\nB: \r\n\r\n", 27, 2},
      {"no end yet", "POST /rpc HTTP/1.1\r\nHost: a\r\nX: y", std::nullopt, 2},
      {"values of tabs, bytes from 0x80 and separators",
       "GET /a?b=\xC3\xA9 HTTP/1.0\r\nA:\t\"x\" (y), \xFF\t\r\n\r\n", 40, 1},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nA: b\r\n\r\n", 28, 1,
       4},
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
      EXPECT_FALSE(whole.Malformed()) << whole.Fault();
      if (c.end) EXPECT_EQ(whole.Start(), c.start);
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

// A head the parser would refuse is told by the byte that shows it, wherever its bytes are
// cut, and nothing after that byte changes what is told.
TEST(HeadEnd, AMalformedHeadIsToldByTheByteThatShowsIt) {
  const struct {
    const char* name;
    std::string bytes;
    size_t at;          // the byte that shows it
    const char* fault;  // the start of what is told
    HeadEnd::Lines lines = HeadEnd::Lines::kHead;
  } cases[] = {
      {"bare line feeds", "GET / HTTP/1.1\nA: b\n\n", 14, "a line ends with a bare LF"},
      {"a bare line feed in a field", "GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", 20,
       "a line ends with a bare LF"},
      {"a bare line feed first", "\nGET / HTTP/1.1\r\n\r\n", 0, "a line ends with a bare LF"},
      {"a lone carriage return", "GET / HTTP/1.1\r\nA: b\r\r\n\r\n", 21, "a CR not followed by LF"},
      {"a lone carriage return before the request line", "\r\rGET", 1, "a CR not followed by LF"},
      {"a carriage return in the empty line", "GET / HTTP/1.1\r\n\rX", 17,
       "a CR not followed by LF"},
      {"one word", "GARBAGE\r\n", 7, "a byte no method may hold"},
      {"a TLS handshake", std::string("\x16\x03\x01\x02\x00", 5), 0, "a byte no method may hold"},
      {"no method", " / HTTP/1.1\r\n", 0, "a request line without a method"},
      {"no target", "GET  HTTP/1.1\r\n", 4, "a request line without a target"},
      {"a NUL in the target", std::string("GET /\0 HTTP/1.1\r\n", 16), 5, "a byte no target may hold"},
      {"DEL in the target", "GET /\x7F HTTP/1.1\r\n", 5, "a byte no target may hold"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n", 11, "a version other than HTTP/1.0 or HTTP/1.1"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n", 13, "a version other than HTTP/1.0 or HTTP/1.1"},
      {"bytes after the version", "GET / HTTP/1.1 \r\n", 14,
       "a version other than HTTP/1.0 or HTTP/1.1"},
      {"a blank before the colon", "GET / HTTP/1.1\r\nA : b\r\n", 17, "a byte no field's name may hold"},
      {"no name", "GET / HTTP/1.1\r\n: b\r\n", 16, "a field without a name"},
      {"a NUL in a value", std::string("GET / HTTP/1.1\r\nA: \0\r\n", 22), 19,
       "a byte no field's value may hold"},
      {"DEL in a value", "GET / HTTP/1.1\r\nA: \x7F\r\n", 19, "a byte no field's value may hold"},
      {"a folded line first", "GET / HTTP/1.1\r\n\tb\r\n", 16, "a folded line with no field before it"},
      {"a trailer's folded line first", " b\r\n", 0, "a folded line with no field before it",
       HeadEnd::Lines::kTrailer},
      {"a NUL in a trailer", std::string("A: b\r\nB\0", 8), 7, "a byte no field's name may hold",
       HeadEnd::Lines::kTrailer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string more = c.bytes + "\r\n\r\nGET / HTTP/1.1\r\n\r\n";
    for (size_t cut = 0; cut <= more.size(); ++cut) {
      SCOPED_TRACE(cut);
      HeadEnd end(c.lines);
      EXPECT_EQ(end.Find(std::string_view(more).substr(0, cut)), std::nullopt);
      EXPECT_EQ(end.Malformed(), cut > c.at);
      EXPECT_EQ(end.Find(more), std::nullopt);
      EXPECT_TRUE(end.Fault().starts_with(c.fault)) << end.Fault();
      EXPECT_NE(end.Fault().find(" at " + std::to_string(c.at) + ")"), std::string::npos)
          << end.Fault();
    }
  }
}

// A trailer is fields only: it ends at its first empty line, which may be its first line.
TEST(HeadEnd, ATrailerIsFieldsOnly) {
  const struct {
    std::string bytes;
    size_t end;
    size_t fields;
  } cases[] = {
      {"\r\n", 2, 0},
      {"A: b\r\n\r\nGET / HTTP/1.1\r\n\r\n", 8, 1},
      {"A: b\r\n c\r\nB:\r\n\r\n", 16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadEnd end(HeadEnd::Lines::kTrailer);
    EXPECT_EQ(end.Find(c.bytes), c.end);
    EXPECT_EQ(end.Fields(), c.fields);
    EXPECT_EQ(end.Start(), 0u);
  }
}

// A chunked body's line is told whole at the same byte wherever its bytes are cut, with its
// chunk's size; what follows its end (data, a trailer, the next line) is not looked at.
TEST(ChunkLine, TheSameEndAndSizeWhereverTheBytesAreCut) {
  const struct {
    const char* name;
    std::string bytes;
    bool after_data;
    size_t end;
    uint64_t size;
    uint64_t most = 0x8000000;  // the largest size the chunk may have
  } cases[] = {
      {"a size", "1a\r\n", false, 4, 0x1a},
      {"upper and lower case digits, data after it", "aBcD\r\nxyz", false, 6, 0xabcd},
      {"after data", "\r\n10\r\n", true, 6, 0x10},
      {"a last chunk", "0\r\nA: b\r\n\r\n", false, 3, 0},
      {"a last chunk of zeros, after data", "\r\n000\r\n\r\n", true, 7, 0},
      {"leading zeros", "00000000000000000000001\r\n", false, 25, 1},
      {"an extension", "5;a\r\n", false, 5, 5},
      {"extensions with values and blanks around ; and =",
       "5 \t; a=b ;c = \"d e\";f\t=\t\"\\\"\\\\\"\r\n", false, 32, 5},
      {"a last chunk's extensions", "0;name=\"v\xC3\xA9\";x\r\n\r\n", false, 16, 0},
      {"token values of every token byte", "1;n=!#$%&'*+-.^_`|~09AZaz\r\n", false, 27, 1},
      {"the largest size", "8000000\r\n", false, 9, 0x8000000},
      {"the largest size after twenty leading zeros", std::string(20, '0') + "8000000\r\n", false,
       29, 0x8000000},
      {"the largest size of 64 bits", "FFFFFFFFFFFFFFFF\r\n", false, 18, UINT64_MAX, UINT64_MAX},
      {"a last chunk where the body may hold no more", "0\r\n", false, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      ChunkLine line(c.after_data, c.most);
      const std::optional<size_t> first = line.Find(std::string_view(c.bytes).substr(0, cut));
      EXPECT_EQ(first, cut >= c.end ? std::optional<size_t>(c.end) : std::nullopt);
      EXPECT_EQ(line.Find(c.bytes), c.end);
      EXPECT_EQ(line.Size(), c.size);
      EXPECT_FALSE(line.Malformed()) << line.Fault();
      EXPECT_FALSE(line.TooLarge());
    }
  }
}

// A line the parser would refuse, or that no byte after could make one it reads, is told by
// the byte that shows it, wherever its bytes are cut, and nothing after that byte changes
// what is told; so is a size past the most the chunk may have, by the digit that passes it,
// whether or not more digits follow (a size past 64 bits among them, whatever the most).
TEST(ChunkLine, AMalformedLineIsToldByTheByteThatShowsIt) {
  const struct {
    const char* name;
    std::string bytes;
    bool after_data;
    size_t at;          // the byte that shows it
    const char* fault;  // the start of what is told; none: too large
    uint64_t most = 0x8000000;  // the largest size the chunk may have
  } cases[] = {
      {"no digit", "zz", false, 0, "a chunk line without a hex digit first"},
      {"an empty line", "\r\n", false, 0, "a chunk line without a hex digit first"},
      {"a blank first", " 1\r\n", false, 0, "a chunk line without a hex digit first"},
      {"an x after a last chunk's zero", "0x1\r\n", false, 1,
       "a byte after a chunk's size that begins no extension"},
      {"a minus sign", "-1\r\n", false, 0, "a chunk line without a hex digit first"},
      {"a bare LF", "1\n", false, 1, "a line ends with a bare LF"},
      {"a bare LF after an extension", "1;a\n", false, 3, "a line ends with a bare LF"},
      {"a CR not followed by LF", "1\r1", false, 2, "a CR not followed by LF"},
      {"data not followed by CRLF", "x\r\n1\r\n", true, 0, "no CRLF after a chunk's data"},
      {"data followed by CR and no LF", "\rx1\r\n", true, 1, "a CR not followed by LF"},
      {"data followed by a bare LF", "\n1\r\n", true, 0, "a line ends with a bare LF"},
      {"a NUL in a last chunk's extension", std::string("0;a\0b\r\n", 7), false, 3,
       "a byte no chunk extension's name may hold"},
      {"a NUL in an extension", std::string("1;a\0b", 5), false, 3,
       "a byte no chunk extension's name may hold"},
      {"a blank after a size, then no ;", "1 \r\n", false, 2,
       "a blank in a chunk line not followed by a chunk extension"},
      {"a blank after a value, then no ;", "1;a=b c\r\n", false, 6,
       "a blank in a chunk line not followed by a chunk extension"},
      {"no name", "1;\r\n", false, 2, "a chunk extension without a name"},
      {"no name before =", "1;=b\r\n", false, 2, "a chunk extension without a name"},
      {"a blank after a name, then neither = nor ;", "1;a b\r\n", false, 4,
       "a byte after a chunk extension's name and a blank other than = or ;"},
      {"a blank after a name, then the end", "1;a \r\n", false, 4,
       "a byte after a chunk extension's name and a blank other than = or ;"},
      {"no value", "1;a=\r\n", false, 4, "a byte no chunk extension's value may begin with"},
      {"a value of a separator", "1;a=(b)\r\n", false, 4,
       "a byte no chunk extension's value may begin with"},
      {"a separator in a token value", "1;a=b/c\r\n", false, 5,
       "a byte no chunk extension's value may hold"},
      {"a CR in a quoted string", "1;a=\"b\r\n\"\r\n", false, 6,
       "a byte no quoted chunk extension may hold"},
      {"a NUL in a quoted string", std::string("1;a=\"\0\"\r\n", 9), false, 5,
       "a byte no quoted chunk extension may hold"},
      {"a CR after a backslash in a quoted string", "1;a=\"\\\r\n", false, 6,
       "a byte no quoted chunk extension may hold"},
      {"a byte after a closing quote", "1;a=\"b\"c\r\n", false, 7,
       "a byte after a quoted chunk extension"},
      {"a size past the most", "8000001\r\n", false, 6, nullptr},
      {"a size past the most, then an extension", "8000001;a=b\r\n", false, 6, nullptr},
      {"nine digits, the line not ended", "100000000", false, 7, nullptr},
      {"sixteen digits, the line not ended", "FFFFFFFFFFFFFFFF", false, 6, nullptr},
      {"seventeen digits", std::string(17, 'F'), false, 6, nullptr},
      {"a size past the most after leading zeros and data", "\r\n000010000000", true, 13, nullptr},
      {"a size past the most after twenty leading zeros", std::string(20, '0') + "8000001\r\n",
       false, 26, nullptr},
      // Sizes past 64 bits, under a most of 64 bits: none wraps around to fit.
      {"seventeen digits, the most of 64 bits", std::string(17, 'F') + "\r\n", false, 16, nullptr,
       UINT64_MAX},
      {"a one and sixteen zeros, the most of 64 bits", "10000000000000000\r\n", false, 16, nullptr,
       UINT64_MAX},
      {"a size where the body may hold no more", "1\r\n", false, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string more = c.bytes + "\r\n\r\n1\r\n";
    for (size_t cut = 0; cut <= more.size(); ++cut) {
      SCOPED_TRACE(cut);
      ChunkLine line(c.after_data, c.most);
      EXPECT_EQ(line.Find(std::string_view(more).substr(0, cut)), std::nullopt);
      EXPECT_EQ(line.Malformed() || line.TooLarge(), cut > c.at);
      EXPECT_EQ(line.Find(more), std::nullopt);
      if (c.fault == nullptr) {
        EXPECT_TRUE(line.TooLarge());
        EXPECT_FALSE(line.Malformed()) << line.Fault();
        continue;
      }
      EXPECT_FALSE(line.TooLarge());
      EXPECT_TRUE(line.Fault().starts_with(c.fault)) << line.Fault();
      EXPECT_NE(line.Fault().find(" at " + std::to_string(c.at) + ")"), std::string::npos)
          << line.Fault();
    }
  }
}

}  // namespace
}  // namespace quor::glue
