/*
 * Checks the field encodings against literal bytes, the round trip of a list with its chain
 * knowledge, and the way a PartReader reports malformed input. Literals that hold zero bytes need
 * the s suffix, because a plain C string would end at the first zero.
 */
#include "quorlib/events/fields.h"

#include <gtest/gtest.h>

namespace quor::events {
namespace {

using namespace std::string_literals;

TEST(Fields, FixedWidthEncodings) {
  EXPECT_EQ(EncodeUint16(443), "\x01\xbb"s);
  EXPECT_EQ(EncodeInt32(-1), "\xff\xff\xff\xff"s);
  EXPECT_EQ(EncodeInt32(0x01020304), "\x01\x02\x03\x04"s);
  EXPECT_EQ(EncodeUint64(0x0102030405060708ull), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
  // Reading takes the first bytes and ignores the rest; a shorter part is malformed.
  EXPECT_EQ(DecodeUint16("\x01\xbb\xff"s), 443);
  EXPECT_FALSE(DecodeUint16("\x01"s));
  EXPECT_EQ(DecodeInt32("\xff\xff\xff\xfe"s), -2);
  EXPECT_FALSE(DecodeInt32("\x00\x00\x00"s));
  // The "x" is a ninth byte, which the decoder must leave alone.
  EXPECT_EQ(DecodeUint64(EncodeUint64(~0ull) + "x"), ~0ull);
  EXPECT_FALSE(DecodeUint64(Bytes(7, '\0')));
}

TEST(Fields, ListsAndChainKnowledge) {
  std::vector<Bytes> parts;
  AppendList(parts, {"a", "b"});
  AppendChainKnowledge(parts, ChainKnowledgeFull);  // left out
  EXPECT_EQ(parts, (std::vector<Bytes>{"\x00\x00\x00\x02"s, "a", "b"}));
  AppendChainKnowledge(parts, ChainKnowledgePartialOwn);
  EXPECT_EQ(parts.back(), "\x03");

  // The views point into the strings of `parts`, so `parts` must not change while the reader is in
  // use.
  std::vector<BytesView> views(parts.begin(), parts.end());
  PartReader r(views);
  EXPECT_EQ(r.ReadList(), (std::vector<Bytes>{"a", "b"}));
  EXPECT_EQ(r.ReadChainKnowledge(), ChainKnowledgePartialOwn);
  // All four parts are consumed by now; reading at the end gives the default and leaves the reader
  // valid, as Done() confirms below.
  EXPECT_EQ(r.ReadChainKnowledge(), ChainKnowledgeFull);  // absent
  EXPECT_TRUE(r.Done());
}

struct ReaderCase {
  const char* name;
  std::vector<Bytes> parts;
  // The expected answer of both ok() and Done().
  bool ok;
};

TEST(Fields, ReaderFaults) {
  // Reads a list, then a uint16 and a ChainKnowledge.
  const ReaderCase cases[] = {
      {"valid", {"\x00\x00\x00\x01"s, "x", "\x00\x02"s}, true},
      {"count exceeds the parts", {"\x00\x00\x00\x03"s, "x", "y"}, false},
      {"count of 3 bytes", {"\x00\x00\x01"s, "x", "\x00\x02"s}, false},
      {"huge count", {"\xff\xff\xff\xff"s, "x", "\x00\x02"s}, false},
      {"missing uint16", {"\x00\x00\x00\x00"s}, false},
      {"empty chain knowledge", {"\x00\x00\x00\x00"s, "\x00\x02"s, ""}, false},
      {"parts left over", {"\x00\x00\x00\x00"s, "\x00\x02"s, "\x01", "more"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BytesView> views(c.parts.begin(), c.parts.end());
    PartReader r(views);
    // The values are ignored and the later reads are made even after a failed one, which shows
    // that a fault in the list still stands at Done().
    r.ReadList();
    r.ReadUint16();
    r.ReadChainKnowledge();
    EXPECT_EQ(r.ok(), c.ok);
    auto done = r.Done();
    EXPECT_EQ(done.has_value(), c.ok);
    if (!done) {
      // Whatever the fault was, the reader must report the one shared error value.
      EXPECT_TRUE(done.error() == ErrDeserializerPaniced);
    }
  }
}

}  // namespace
}  // namespace quor::events
