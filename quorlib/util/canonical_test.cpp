/*
 * Checks the array encoding in both directions: the bytes the join writes, and what the in-memory
 * split, the stream reader and its in-place form make of them. Good lists are encoded, read back
 * and compared; malformed input comes from one table whose rows hold each reader's expected error
 * and the bytes left unread. The small readers defined first control how bytes arrive: singly, cut
 * off by a chosen error, or as a long run that is never stored. Feeding the same record whole and
 * byte by byte shows that results, errors and bytes consumed do not depend on how the stream is
 * divided.
 */
#include "quorlib/util/canonical.h"

#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::util {
namespace {

using namespace std::string_literals;

// Hands out at most one byte per Read call, as a slow socket may.
class OneByteReader : public Reader {
 public:
  explicit OneByteReader(BytesView data) : inner_(data) {}
  // Ignores `n`, so the header loop and ReadFull must cope with short reads. Held is not forwarded
  // to inner_, so ReadOneArray gets these bytes through Read alone.
  Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, 1); }
  size_t Remaining() const { return inner_.Remaining(); }

 private:
  BytesReader inner_;
};

// Delivers `data`, then fails with `error` instead of reporting the end of the stream.
class FailingReader : public Reader {
 public:
  FailingReader(BytesView data, Error error) : inner_(data), error_(std::move(error)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The error appears only once the data is used up: a read asking for more than remains gets
    // the short rest first, and the next call fails.
    if (inner_.Remaining() == 0) return Fail(error_);
    return inner_.Read(buf, n);
  }

 private:
  BytesReader inner_;
  Error error_;
};

// Delivers `size` bytes of 'x' without holding them, then the end of the stream.
class LongReader : public Reader {
 public:
  explicit LongReader(size_t size) : left_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return Fail(EndOfStream);
    size_t k = std::min(n, left_);
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    return k;
  }
  size_t Remaining() const { return left_; }

 private:
  size_t left_;
};

std::vector<Bytes> Copy(const std::vector<BytesView>& views) {
  return std::vector<Bytes>(views.begin(), views.end());
}

// The written examples of the encoding, pinned in hex.
TEST(CanonicalTest, PinnedExamples) {
  struct Case {
    std::vector<Bytes> parts;
    const char* hex;
  };
  // In the fourth row the lengths 2, 0 and 1 become 32 00 30 00 31 00, one more 00 closes the
  // header, and the body is 61 62, 00, nothing, 00, 63.
  const Case cases[] = {
      {{}, "00"},
      {{""}, "300000"},
      {{"", ""}, "300030000000"},
      {{"ab", "", "c"}, "320030003100006162000063"},
      {{"c", "end"}, "31003300006300656e64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes encoded = JoinStringToBeSigned(c.parts);
    EXPECT_EQ(HexLower(encoded), c.hex);
    // The lone 00 of the empty list holds no double NUL, so the split returns before parsing a
    // length. ReadOneArray would fail on it, still waiting for a second NUL.
    auto split = SplitStringToBeSigned(encoded);
    ASSERT_TRUE(split.has_value()) << split.error().Text();
    EXPECT_EQ(Copy(*split), c.parts);
    if (c.parts.empty()) continue;  // a stream record holds at least one part
    BytesReader r(encoded);
    auto read = ReadOneArray(r);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, c.parts);
  }
}

TEST(CanonicalTest, JoinOverloadsAgree) {
  const std::vector<Bytes> owned = {"ab", ""s, "\0c"s};
  const std::vector<BytesView> views(owned.begin(), owned.end());
  const Bytes want = JoinStringToBeSigned(owned);
  EXPECT_EQ(JoinStringToBeSigned(std::span<const BytesView>(views)), want);
  // The view of the temporary "\0c"s stays valid because the temporary lives until the whole
  // comparison is done.
  EXPECT_EQ(JoinStringToBeSigned({BytesView("ab"), BytesView(""), BytesView("\0c"s)}), want);
}

// Lists of every shape come back unchanged from both readers, whole or one byte at a time.
TEST(CanonicalTest, RoundTrips) {
  // Parts made of NULs, digits and signs could pass for header text; they do no harm because a
  // length text is never empty, so the first double NUL is the header's end. The 300 empty parts
  // take 900 bytes: 600 of lengths, 1 closing NUL and 299 separators, with the last part an empty
  // view at the very end of the body.
  const std::vector<std::vector<Bytes>> lists = {
      {"x"},
      {"\0"s},
      {"\0\0\0"s, ""},
      {"", "\0"s, ""},
      {"a\0\0b"s, "0\0"s, "00"},
      {"12", "+1", "-1"},
      {Bytes(1000, '\0')},
      {Bytes(10, 'a'), Bytes(100, 'b'), Bytes(1000, 'c'), Bytes(10000, 'd')},
      std::vector<Bytes>(12, "part"),
      std::vector<Bytes>(300, ""),
  };
  for (const auto& parts : lists) {
    const Bytes encoded = JoinStringToBeSigned(parts);
    SCOPED_TRACE(HexLower(encoded.substr(0, 64)));
    auto split = SplitStringToBeSigned(encoded);
    ASSERT_TRUE(split.has_value()) << split.error().Text();
    EXPECT_EQ(Copy(*split), parts);

    BytesReader whole(encoded);
    auto read = ReadOneArray(whole);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    EXPECT_EQ(*read, parts);
    EXPECT_EQ(whole.Remaining(), 0u);

    OneByteReader slow(encoded);
    auto read_slow = ReadOneArray(slow);
    ASSERT_TRUE(read_slow.has_value()) << read_slow.error().Text();
    EXPECT_EQ(*read_slow, parts);
  }
}

// The in-memory parser copies nothing: every part lies inside the input, in order.
TEST(CanonicalTest, SplitPartsAreViewsIntoInput) {
  const Bytes encoded = JoinStringToBeSigned({BytesView("first"), BytesView("second")});
  auto split = SplitStringToBeSigned(encoded);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->size(), 2u);
  // The body is the last 12 bytes: 5 for "first", 1 separator, 6 for "second". Comparing
  // addresses, not contents, is what proves that nothing was copied.
  const char* body = encoded.data() + encoded.size() - (5 + 1 + 6);
  EXPECT_EQ((*split)[0].data(), body);
  EXPECT_EQ((*split)[1].data(), body + 6);
}

TEST(CanonicalTest, SplitWithoutDoubleNulIsEmptyList) {
  for (const Bytes& input : {""s, "\0"s, "abc"s, "1\0a"s}) {
    auto split = SplitStringToBeSigned(input);
    ASSERT_TRUE(split.has_value()) << HexLower(input);
    EXPECT_TRUE(split->empty()) << HexLower(input);
  }
}

// Malformed input and the error each reader gives. An empty `stream_error` means the
// stream reader succeeds (it stops after the record, leaving `stream_left` bytes).
struct Malformed {
  // Becomes part of the generated test's name, so it must be unique and hold only letters and
  // digits.
  const char* name;
  Bytes input;
  const char* split_error;
  const char* stream_error;
  size_t stream_left = 0;
};

class CanonicalMalformedTest : public ::testing::TestWithParam<Malformed> {};

// The split reports a bad length at once but a non-canonical form only at the end. In
// BadSeparatorThenShort the 'x' merely clears a flag; the second part then starts at 2 in a 3-byte
// body, where length 3 does not fit, so "invalid length 3" wins over "split error".
TEST_P(CanonicalMalformedTest, SplitError) {
  const Malformed& m = GetParam();
  auto split = SplitStringToBeSigned(m.input);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().Text(), m.split_error);
}

// The text tells where the stream ended: LengthBeyondBody gets 2 of 5 bytes and reports
// "unexpected EOF", while EndsBeforePart gets none of its 3 and reports plain "EOF".
TEST_P(CanonicalMalformedTest, StreamError) {
  const Malformed& m = GetParam();
  BytesReader whole(m.input);
  OneByteReader slow(m.input);
  for (Reader* r : {static_cast<Reader*>(&whole), static_cast<Reader*>(&slow)}) {
    auto read = ReadOneArray(*r);
    if (*m.stream_error == '\0') {
      EXPECT_TRUE(read.has_value()) << read.error().Text();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Text(), m.stream_error);
      // Bare EndOfStream is kept for a stream that ends before a record's first byte, so a wrapped
      // "EOF" must not compare equal to it, or a truncated record would look like a normal end.
      EXPECT_FALSE(read.error() == EndOfStream);
    }
  }
  // The count matters after failures too: in Negative the length is refused before any part is
  // read, which leaves the 'a'.
  EXPECT_EQ(whole.Remaining(), m.stream_left);
  EXPECT_EQ(slow.Remaining(), m.stream_left);
}

// The in-place reader refuses exactly what the stream reader refuses, and takes as many
// bytes where both accept.
TEST_P(CanonicalMalformedTest, InPlaceAgrees) {
  const Malformed& m = GetParam();
  std::vector<BytesView> parts;
  size_t size = 0;
  const bool taken = PeekOneArray(m.input, parts, size);
  EXPECT_EQ(taken, *m.stream_error == '\0');
  // For ExtraBytes that is 5 - 1 = 4: the length, two NULs and one byte of body.
  if (taken) EXPECT_EQ(size, m.input.size() - m.stream_left);
}

// Literals are split after "\0" where a digit follows, since "\01" would be a single octal escape.
// The s suffix covers the joined literal and keeps its NULs, which a plain C string would end at.
const Malformed kMalformed[] = {
    {"LeadingZero", "02\0\0ab"s, "split error", "Reserialization error"},
    {"PlusSign", "+2\0\0ab"s, "split error", "Reserialization error"},
    {"MinusZero", "-0\0\0"s, "split error", "Reserialization error"},
    {"NonNulSeparator",
     "1\0"
     "1\0\0axb"s,
     "split error", "Reserialization error"},
    {"Negative", "-1\0\0a"s, "invalid length -1", "Bad length: -1", 1},
    {"NotANumber", "x\0\0"s, "parsing \"x\": invalid syntax",
     "Atoi failed: parsing \"x\": invalid syntax"},
    {"SpaceInLength", " 1\0\0a"s, "parsing \" 1\": invalid syntax",
     "Atoi failed: parsing \" 1\": invalid syntax", 1},
    {"BeginsWithTwoNuls", "\0\0abc"s, "parsing \"\": invalid syntax",
     "Atoi failed: parsing \"\": invalid syntax", 3},
    {"EmptyListThenMore",
     "\0"
     "1\0\0a"s,
     "parsing \"\": invalid syntax", "Atoi failed: parsing \"\": invalid syntax", 1},
    {"LengthOutOfRange", "99999999999999999999\0\0"s,
     "parsing \"99999999999999999999\": value out of range",
     "Atoi failed: parsing \"99999999999999999999\": value out of range"},
    {"LengthBeyondBody", "5\0\0ab"s, "invalid length 5", "ReadFull failed: unexpected EOF"},
    {"EndsBeforePart", "3\0\0"s, "invalid length 3", "ReadFull failed: EOF"},
    {"EndsAfterNonLastPart",
     "1\0"
     "1\0\0a"s,
     "invalid length 1", "ReadFull 1byte failed: EOF"},
    {"HugeLength", "1000000000000000\0\0abc"s, "invalid length 1000000000000000",
     "ReadFull failed: unexpected EOF"},
    {"MaxLengthAfterPart",
     "1\0"
     "9223372036854775807\0\0a\0b"s,
     "invalid length 9223372036854775807", "ReadFull failed: unexpected EOF"},
    {"ExtraBytes", "1\0\0ab"s, "invalid final position 2", "", 1},
    {"TrailingSeparator", "1\0\0a\0"s, "invalid final position 2", "", 1},
    {"BadSeparatorThenShort",
     "1\0"
     "3\0\0axb"s,
     "invalid length 3", "ReadFull failed: unexpected EOF"},
};

INSTANTIATE_TEST_SUITE_P(All, CanonicalMalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// Stream-only failures: the header cut short, and the one-NUL empty list.
TEST(CanonicalTest, StreamEndsInHeader) {
  // Empty input is left out because it gives EndOfStream itself, unwrapped. The single NUL is an
  // empty list to SplitStringToBeSigned but an unfinished header here.
  for (const Bytes& input : {"\0"s, "12"s, "1\0"s,
                             "1\0"
                             "2"s}) {
    BytesReader whole(input);
    OneByteReader slow(input);
    for (Reader* r : {static_cast<Reader*>(&whole), static_cast<Reader*>(&slow)}) {
      auto read = ReadOneArray(*r);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Text(), "ReadByte failed: EOF") << HexLower(input);
      EXPECT_TRUE(read.error().Is(EndOfStream));
    }
    std::vector<BytesView> parts;
    size_t size = 0;
    EXPECT_FALSE(PeekOneArray(input, parts, size)) << HexLower(input);
  }
}

TEST(CanonicalTest, StreamErrorsAreWrapped) {
  const Error boom = Error::New("boom");
  struct Case {
    Bytes delivered;
    const char* want;
  };
  const Case cases[] = {
      {""s, "ReadByte failed: boom"},
      {"2\0"s, "ReadByte failed: boom"},
      {"2\0\0a"s, "ReadFull failed: boom"},
      {"1\0"
       "1\0\0a"s,
       "ReadFull 1byte failed: boom"},
  };
  for (const Case& c : cases) {
    // The failure hits each stage in turn: before any byte, inside the header, inside a part and
    // at a separator. Even the first case is wrapped, as only EndOfStream passes through bare, and
    // Is must still find the cause beneath the wrapping.
    FailingReader r(c.delivered, boom);
    auto read = ReadOneArray(r);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), c.want);
    EXPECT_TRUE(read.error().Is(boom));
  }
}

// Records written back to back come out one by one, and then the end of the stream itself.
TEST(CanonicalTest, RecordsBackToBack) {
  // Nothing marks the border between records, so reading one byte too many would spoil the next
  // one. The third record carries a double NUL in its body, which must not be taken for a header's
  // end.
  const std::vector<std::vector<Bytes>> records = {
      {"c", "end"}, {""}, {"\0\0"s, "x"}, {Bytes(70000, 'z')}};
  Bytes stream;
  for (const auto& r : records) stream += JoinStringToBeSigned(r);

  BytesReader whole(stream);
  OneByteReader slow(stream);
  for (Reader* r : {static_cast<Reader*>(&whole), static_cast<Reader*>(&slow)}) {
    for (const auto& want : records) {
      auto read = ReadOneArray(*r);
      ASSERT_TRUE(read.has_value()) << read.error().Text();
      EXPECT_EQ(*read, want);
    }
    // Asked twice, because reaching the end must not change the answer of the next read.
    for (int i = 0; i < 2; ++i) {
      auto end = ReadOneArray(*r);
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(end.error() == EndOfStream) << end.error().Text();
    }
  }

  // In place: the same records, as views into the stream.
  BytesView rest = stream;
  std::vector<BytesView> parts;
  for (const auto& want : records) {
    size_t size = 0;
    ASSERT_TRUE(PeekOneArray(rest, parts, size));
    EXPECT_EQ(Copy(parts), want);
    EXPECT_EQ(size, JoinStringToBeSigned(want).size());
    for (BytesView p : parts) {
      EXPECT_TRUE(p.data() >= rest.data() && p.data() + p.size() <= rest.data() + size);
    }
    // Only the view moves forward; the bytes stay in `stream`, which must therefore outlive `rest`
    // and `parts`.
    rest.remove_prefix(size);
  }
  size_t size = 0;
  EXPECT_FALSE(PeekOneArray(rest, parts, size));
}

// A declared length of 10^15 bytes costs memory only for the bytes that really come.
TEST(CanonicalTest, HugeDeclaredLengthFailsCleanly) {
  const Bytes header = "1000000000000000\0\0"s;
  struct HeaderThenLong : Reader {
    BytesReader head;
    LongReader tail{3 << 20};
    explicit HeaderThenLong(BytesView h) : head(h) {}
    // Serves the header until it is used up and only then the 3 MiB tail, so one call never mixes
    // the two.
    Result<size_t> Read(char* buf, size_t n) override {
      if (head.Remaining() > 0) return head.Read(buf, n);
      return tail.Read(buf, n);
    }
  } r(header);
  auto read = ReadOneArray(r);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "ReadFull failed: unexpected EOF");
  EXPECT_TRUE(read.error().Is(UnexpectedEndOfStream));
  // The tail is drained to its end: the read fails because the bytes run out, not because the
  // declared length is refused up front.
  EXPECT_EQ(r.tail.Remaining(), 0u);
}

TEST(ReadFullTest, EndsAndCounts) {
  // Starts non-empty to show that ReadFull appends to its output and does not replace it.
  Bytes out = "pre";
  BytesReader r("abcdef");
  ASSERT_TRUE(ReadFull(r, 0, out).has_value());
  ASSERT_TRUE(ReadFull(r, 4, out).has_value());
  EXPECT_EQ(out, "preabcd");
  // Two of the three bytes remain, so the end comes midway and the error is UnexpectedEndOfStream;
  // the read after it gets nothing and reports EndOfStream.
  auto partial = ReadFull(r, 3, out);
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(partial.error() == UnexpectedEndOfStream);
  EXPECT_EQ(out, "preabcdef");  // what arrived is kept
  auto end = ReadFull(r, 1, out);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error() == EndOfStream);
}

}  // namespace
}  // namespace quor::util
