/*
 * Exercises HTTPResponse and the in-memory body from NewBytesBody, using ScriptedBody for a body
 * that arrives in pieces or breaks off. The response tests hand over a body and check that
 * BodyAsString drains it, turns a read failure into text and leaves closing to the owner. The
 * BytesBody tests drive the body directly: Read and Consume advance the same position, Held shows
 * what lies beyond it, and Close puts an end to both reading and lending.
 */
#include "quorapp/types/http_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quor::apptypes {
namespace {

// A body that hands out its pieces one read at a time, then fails or ends.
class ScriptedBody final : public ReadCloser {
 public:
  ScriptedBody(std::vector<std::string> pieces, const char* failure)
      : pieces_(std::move(pieces)), failure_(failure) {}

  Result<size_t> Read(char* buf, size_t n) override {
    // Both endings arrive as errors once the pieces are used up: EndOfStream for a normal end, the
    // scripted text for a failure. next_ stays put, so further reads repeat the same ending.
    if (next_ == pieces_.size()) {
      if (failure_ != nullptr) return Fail(failure_);
      return Fail(util::EndOfStream);
    }
    const std::string& piece = pieces_[next_++];
    // A piece larger than the buffer fails the test, and the min below still keeps the copy inside
    // buf.
    EXPECT_LE(piece.size(), n);
    std::memcpy(buf, piece.data(), std::min(piece.size(), n));
    return std::min(piece.size(), n);
  }
  Result<void> Close() override {
    ++closes_;
    return Ok();
  }
  int closes_ = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  const char* failure_;
};

TEST(HTTPResponse, BodyAsString) {
  struct Case {
    const char* title;
    std::vector<std::string> pieces;
    const char* failure;  // null: the body ends normally
    std::string want;
  };
  // Strings with a NUL inside are given with their length, since a plain literal would be cut
  // there: 2 + 3 + 1 bytes make the 6 wanted. After a failure the bytes already read, "partial
  // bytes", give way to the error text.
  for (const Case& c : {
           Case{"Empty", {}, nullptr, ""},
           Case{"Pieces", {"ab", std::string("c\0d", 3), "e"}, nullptr, std::string("abc\0de", 6)},
           Case{"FailsHalfWay",
                {"partial ", "bytes"},
                "connection reset by peer",
                "error reading HTTPResponse.Body: connection reset by peer"},
           Case{"FailsAtOnce", {}, "timeout", "error reading HTTPResponse.Body: timeout"},
       }) {
    SCOPED_TRACE(c.title);
    HTTPResponse r;
    auto body = std::make_unique<ScriptedBody>(c.pieces, c.failure);
    // The response takes over the body; this pointer stays valid while r holds it and lets the
    // test read closes_ afterwards.
    ScriptedBody* raw = body.get();
    r.Body = std::move(body);
    EXPECT_EQ(r.BodyAsString(), c.want);
    EXPECT_EQ(raw->closes_, 0) << "the body is not closed";
  }
}

TEST(HTTPResponse, BodyIsConsumedOnce) {
  const std::string big(100 * 1024 + 7, 'x');  // more than one read's worth
  HTTPResponse r{200, "200 OK", NewBytesBody(big), {}};
  EXPECT_EQ(r.BodyAsString(), big);
  // The first call ran the body to its end, so the second finds nothing left, which is an empty
  // string and not an error.
  EXPECT_EQ(r.BodyAsString(), "");

  HTTPResponse no_body;
  EXPECT_EQ(no_body.BodyAsString(), "");

  // A body in memory that was partly read gives the rest; a closed one gives the error.
  HTTPResponse partly{200, "200 OK", NewBytesBody("abcdef"), {}};
  char head[2];
  ASSERT_EQ(partly.Body->Read(head, sizeof head).value(), 2u);
  EXPECT_EQ(partly.BodyAsString(), "cdef");
  EXPECT_EQ(partly.BodyAsString(), "");
  HTTPResponse closed{200, "200 OK", NewBytesBody("abc"), {}};
  ASSERT_TRUE(closed.Body->Close().has_value());
  EXPECT_EQ(closed.BodyAsString(), "error reading HTTPResponse.Body: read on closed body");
}

TEST(HTTPResponse, StringForLogs) {
  HTTPResponse r{404,
                 "404 Not Found",
                 nullptr,
                 {{"X-Multi", {"1", "2"}}, {"Content-Type", {"text/plain"}}, {"Empty", {}}}};
  // Headers print in name order although X-Multi was given first, and a name without values prints
  // as empty brackets.
  EXPECT_EQ(
      r.String(),
      "HTTPResponse: (404) 404 Not Found: map[Content-Type:[text/plain] Empty:[] X-Multi:[1 2]]");
  HTTPResponse bare{200, "200 OK", nullptr, {}};
  EXPECT_EQ(bare.String(), "HTTPResponse: (200) 200 OK: map[]");
}

// Five bytes through a three-byte buffer come as 3, then 2; the end is reported by a third read,
// not together with the last bytes.
TEST(BytesBody, ReadsThenEndsAndClosesOnce) {
  auto body = NewBytesBody("hello");
  char buf[3];
  auto n = body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hel");
  n = body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "lo");
  n = body->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error() == util::EndOfStream);

  auto closing = NewBytesBody("data");
  EXPECT_TRUE(closing->Close());
  EXPECT_TRUE(closing->Close());
  auto after = closing->Read(buf, sizeof buf);
  ASSERT_FALSE(after);
  // A closed body must not look like one that simply ended, or a caller would take it for
  // complete.
  EXPECT_FALSE(after.error() == util::EndOfStream);
}

// The unread bytes are lent for reading in place, and stay where they are as reading moves
// on; a closed body lends nothing, so readers meet its read error.
TEST(BytesBody, LendsItsUnreadBytesUntilClosed) {
  auto body = NewBytesBody("hello");
  char buf[2];
  ASSERT_TRUE(body->Read(buf, sizeof buf));
  std::optional<BytesView> held = body->Held();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "llo");
  body->Consume(2);
  std::optional<BytesView> rest = body->Held();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "o");
  EXPECT_EQ(rest->data(), held->data() + 2);
  auto n = body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "o");
  // Read to its end but still open, the body lends an empty view; nullopt comes after Close.
  EXPECT_EQ(body->Held(), std::optional<BytesView>(BytesView()));

  EXPECT_TRUE(body->Close());
  EXPECT_FALSE(body->Held());
}

}  // namespace
}  // namespace quor::apptypes
