/*
 * Checks the container stream and the named fields against exact bytes, error texts and log lines.
 * Most input streams are put together from Record and Marker, so the reader also meets input that
 * Marshal does not write, such as unknown sections or a key without a value. Reading runs over two
 * kinds of reader: BytesReader, which is read in place, and StreamOnly, which hands out a few
 * bytes at a time. Both must agree on results, errors and bytes consumed. FailingWriter breaks the
 * writing at a chosen point.
 */
#include "quorlib/events/container/container.h"

#include "quorlib/events/container/json_fields.h"
#include "quorlib/events/profile.h"
#include "quorlib/util/canonical.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace quor::container {
namespace {

using namespace std::string_literals;

// Builds an event whose creation time is fixed, so two calls with the same item can be compared
// byte for byte.
events::Event Profile(std::string item) {
  auto p = std::make_shared<events::EventPartProfile>();
  p->Item = std::move(item);
  events::Event ev(p);
  ev.Header.ClientCreationTime = 7;
  // Set last, because the hash is taken from the event as filled in so far.
  ev.Footer.Hash = ev.hash();
  return ev;
}

Bytes Record(std::vector<Bytes> parts) { return util::JoinStringToBeSigned(parts); }
// A marker is an ordinary two-part array; only the first part "c" sets it apart from data.
Bytes Marker(std::string section) { return Record({"c", std::move(section)}); }

using ScopedLog = quor::testing::LogCapture;

// A stream that does not hold its bytes in memory for the reader: every record is read out
// of it, at most `chunk` bytes per Read.
class StreamOnly : public util::Reader {
 public:
  StreamOnly(BytesView data, size_t chunk) : inner_(data), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The cap forces short reads, so the record reader has to put a part together from several
    // calls.
    return inner_.Read(buf, std::min(n, chunk_));
  }
  size_t Remaining() const { return inner_.Remaining(); }

 private:
  util::BytesReader inner_;
  size_t chunk_;
};

TEST(Container, EmptyIsTheEndMarkerAlone) {
  Container c;
  EXPECT_TRUE(c.Empty());
  const Bytes bytes = c.MarshalToBytes();
  // The part lengths 1 and 3 come first as decimal text, each closed by a zero byte. One more zero
  // byte ends the lengths, then "c" and "end" follow with a zero byte between them.
  EXPECT_EQ(bytes, "\x31\x00\x33\x00\x00\x63\x00\x65\x6e\x64"s);
  const Bytes stream = bytes + "trailing";
  util::BytesReader r(stream);
  auto back = Unmarshal(r, nullptr);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->Empty());
  EXPECT_TRUE(back->ServerHints.empty());
  EXPECT_EQ(r.Remaining(), 8u);  // left just after the end marker
}

TEST(Container, FullContainerLayoutAndRoundTrip) {
  Container c;
  c.SetHint("hash-one", "h1");
  // The s suffix keeps the zero byte in the value, which shows that parts are delimited by their
  // lengths and not by a terminator.
  c.SetBytes("name", "value\0"s);
  c.EventBucket.push_back(Profile("first"));
  c.EventBucket.push_back(Profile("second"));
  EXPECT_FALSE(c.Empty());

  const Bytes bytes = c.MarshalToBytes();
  // The expected order is hints, byte fields, events, end marker. All hints share one record and
  // so do all byte fields, while each event is a record of its own.
  EXPECT_EQ(bytes, Marker("hint") + Record({"", "hash-one", "h1"}) + Marker("bytes") +
                       Record({"", "name", "value\0"s}) + Marker("event") +
                       c.EventBucket[0].Serialize() + c.EventBucket[1].Serialize() + Marker("end"));

  // Only the address matters: it is handed through and compared. There is no object behind it, so
  // nothing in this test may call the backend.
  auto* fake = reinterpret_cast<events::Backend*>(0x77);
  util::BytesReader r(bytes);
  auto back = Unmarshal(r, fake);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ServerHints, c.ServerHints);
  EXPECT_EQ(back->BytesData, c.BytesData);
  ASSERT_EQ(back->EventBucket.size(), 2u);
  EXPECT_EQ(back->EventBucket[0].Serialize(), c.EventBucket[0].Serialize());
  EXPECT_EQ(back->EventBucket[1].Serialize(), c.EventBucket[1].Serialize());
  EXPECT_EQ(back->EventBucket[1].GetBackend(), fake);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(Container, MalformedEventIsSkippedWithAWarning) {
  Bytes spoiled = Profile("bad").Serialize();
  auto parts = *util::SplitStringToBeSigned(spoiled);
  // The parts are copied into strings of their own so that one can be replaced before the record
  // is joined again.
  std::vector<Bytes> owned(parts.begin(), parts.end());
  // Seven bytes where an encoded number takes eight. The record is still a valid array with its
  // type name intact, so reading goes on and only the event parse fails.
  owned[4] = Bytes(7, '\0');  // the client time part
  const Bytes stream = Marker("event") + Profile("before").Serialize() + Record(owned) +
                       Profile("after").Serialize() + Marker("end");
  ScopedLog log;
  util::BytesReader r(stream);
  auto back = Unmarshal(r, nullptr);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->EventBucket.size(), 2u);
  EXPECT_EQ(back->EventBucket[0].As<events::EventPartProfile>()->Item, "before");
  EXPECT_EQ(back->EventBucket[1].As<events::EventPartProfile>()->Item, "after");
  ASSERT_EQ(log.Lines().size(), 1u);
  // The number in the warning counts event records from one, skipped ones included, so the middle
  // record of the three is 2.
  EXPECT_NE(log.Lines()[0].find("warning: container: skipping event record 2 "
                                "(EventPartProfile) that failed to parse: Deserializer "
                                "paniced"),
            std::string::npos)
      << log.Lines()[0];
}

TEST(Container, SectionsInAnyOrderAndUnknownOnesIgnored) {
  // The event and hint sections are each opened twice. A repeated section adds to what was read
  // before instead of starting afresh, hence two events at the end.
  const Bytes stream = Marker("event") + Profile("a").Serialize() + Marker("surprise") +
                       Record({"whatever"}) + Marker("hint") + Record({"", "h", "1"}) +
                       Marker("event") + Profile("b").Serialize() + Marker("hint") +
                       Record({"", "h", "2"}) + Marker("end");
  util::BytesReader r(stream);
  auto back = Unmarshal(r, nullptr);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->EventBucket.size(), 2u);
  EXPECT_EQ(back->ServerHints.Get("h"), Bytes("2"));  // a later pair replaces an earlier one
}

// One broken stream; want is only the beginning of the expected error text.
struct ReadFault {
  const char* name;
  Bytes stream;
  std::string want;
};

TEST(Container, ReadFailures) {
  // The part count includes the skipped empty first part, so a whole record is odd: with "", "a",
  // "b", "c" the count is 4 and key "c" has no value. The record "5\0\0ab" promises five bytes and
  // holds two.
  const ReadFault faults[] = {
      {"hint record with an even number of parts",
       Marker("hint") + Record({"", "h"}) + Marker("end"),
       "addFieldData failed: Wrong number of values: 2"},
      {"bytes record with an even number of parts",
       Marker("bytes") + Record({"", "a", "b", "c"}) + Marker("end"),
       "addFieldData failed: Wrong number of values: 4"},
      {"no end marker", Marker("event") + Profile("a").Serialize(), "ReadOnArray failed: EOF"},
      {"broken later record", Marker("event") + "5\0\0ab"s, "ReadOnArray failed: "},
      {"broken first record", "x"s, "ReadOneArray failed: "},
      {"legacy list with a bad member", Record({Profile("a").Serialize(), "junk"}),
       "DeserializeEvent failed: Deserializer paniced"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    util::BytesReader r(f.stream);
    auto back = Unmarshal(r, nullptr);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().Text().substr(0, f.want.size()), f.want);
    // A stream cut off after its first record must not look like a clean end, so the plain
    // end-of-stream error is ruled out even where the text ends in "EOF".
    EXPECT_FALSE(back.error() == util::EndOfStream);
    // Read from a stream instead of in place: the same error, the same bytes consumed.
    StreamOnly s(f.stream, 3);
    auto streamed = Unmarshal(s, nullptr);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().Text(), back.error().Text());
    EXPECT_EQ(s.Remaining(), r.Remaining());
  }
}

// A reader holding its bytes is read in place; the outcome is the stream reader's, record
// for record: containers back to back, a legacy record, a skipped event, a cut-off end.
TEST(Container, InPlaceReadingAgreesWithTheStream) {
  Container full;
  full.EventBucket = {Profile("a"), Profile("b")};
  full.SetHint("hash", "hint");
  full.SetUint64("server-day", 9);
  Bytes spoiled = Profile("bad").Serialize();
  spoiled[spoiled.size() - 1] ^= 1;  // still parses; only the hash differs
  Bytes broken = Profile("broken").Serialize();
  broken.resize(broken.size() - 1);  // cut: the stream ends inside the event record
  // In the first stream an empty container sits between two full ones, so each read has to stop
  // exactly at its end marker. In the second, the legacy read takes the event alone and the next
  // read finds the end marker, which gives an empty container.
  const Bytes streams[] = {
      full.MarshalToBytes() + Container().MarshalToBytes() + full.MarshalToBytes(),
      Profile("solo").Serialize() + Marker("end"),
      Marker("event") + spoiled + Record({"EventPartProfile", "x"}) + Marker("end"),
      Marker("event") + Profile("a").Serialize() + broken,
  };
  // Each container read (as written again) or the error, then the log lines.
  auto read_all = [](util::Reader& r) {
    // Each run captures its own log, so warnings about skipped events are compared along with the
    // containers.
    ScopedLog log(quor::testing::CaptureSink::Form::kBody);
    std::vector<std::string> out;
    // A successful read consumes at least one record, so the loop ends at the latest with the
    // error for the exhausted stream.
    for (;;) {
      auto c = Unmarshal(r, nullptr);
      out.push_back(c ? c->MarshalToBytes() : "error " + c.error().Text());
      if (!c) break;
    }
    for (const std::string& line : log.Lines()) out.push_back(line);
    return out;
  };
  for (const Bytes& stream : streams) {
    util::BytesReader held(stream);
    StreamOnly streamed(stream, 2);
    const std::vector<std::string> from_held = read_all(held);
    EXPECT_EQ(from_held, read_all(streamed));
    EXPECT_EQ(held.Remaining(), streamed.Remaining());
  }
}

TEST(Container, EmptyStreamIsTheEndOfTheStream) {
  util::BytesReader r("");
  auto back = Unmarshal(r, nullptr);
  ASSERT_FALSE(back);
  // The error comes back unwrapped, which lets a caller reading containers back to back tell a
  // finished stream from a broken one.
  EXPECT_TRUE(back.error() == util::EndOfStream);
}

TEST(Container, LegacyForms) {
  // One serialized event as the only record.
  {
    const Bytes one = Profile("solo").Serialize();
    const Bytes stream = one + Marker("end");
    util::BytesReader r(stream);
    auto back = Unmarshal(r, nullptr);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->EventBucket.size(), 1u);
    EXPECT_EQ(back->EventBucket[0].Serialize(), one);
    EXPECT_GT(r.Remaining(), 0u);  // nothing after the first record is read
  }
  // One canonical array of serialized events.
  {
    // The reader first tries the whole record as one event. That fails for this list, and then
    // each part is read as a serialized event.
    events::EventBucket bucket{Profile("x"), Profile("y"), Profile("z")};
    const Bytes stream = bucket.Marshal();
    util::BytesReader r(stream);
    auto back = Unmarshal(r, nullptr);
    ASSERT_TRUE(back) << back.error().Text();
    ASSERT_EQ(back->EventBucket.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(back->EventBucket[i].Serialize(), bucket[i].Serialize());
    }
  }
}

// Accepts the given number of writes, then refuses the rest, and keeps the accepted bytes for
// comparison.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(int ok_writes) : ok_writes_(ok_writes) {}
  Result<void> Write(BytesView data) override {
    // The test looks at the count before lowering it: starting from 2, the calls see 2, 1 and 0,
    // and the third fails.
    if (ok_writes_-- <= 0) return Fail("broken pipe");
    written += data;
    ++writes;
    return Ok();
  }
  Bytes written;
  int writes = 0;

 private:
  int ok_writes_;
};

TEST(Container, FirstWriteErrorStopsTheWriting) {
  Container c;
  c.SetHint("h", "1");
  c.SetBytes("b", "2");
  c.EventBucket.push_back(Profile("e"));
  const int total = 7;  // 3 markers + 2 data records + 1 event + end marker
  // Moves the failure through the writes one by one, from the hint marker at 0 to the end marker
  // at 6.
  for (int ok = 0; ok < total; ++ok) {
    FailingWriter w(ok);
    auto r = c.Marshal(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "broken pipe");
    EXPECT_EQ(w.writes, ok);
  }
  // Seven writes are just enough; an eighth would be refused, so this also confirms the total.
  FailingWriter all(total);
  EXPECT_TRUE(c.Marshal(all));
  EXPECT_EQ(all.written, c.MarshalToBytes());
}

TEST(Container, TypedFields) {
  Container c;
  c.SetUint64("n", 0x0102030405060708ull);
  EXPECT_EQ(c.GetUint64("n"), std::make_pair(uint64_t{0x0102030405060708ull}, true));
  c.SetBytes("seven", Bytes(7, '\1'));
  // A wrong size gives the same answer as a missing field. A caller who must tell them apart can
  // ask GetBytes.
  EXPECT_EQ(c.GetUint64("seven"), std::make_pair(uint64_t{0}, false));
  EXPECT_EQ(c.GetUint64("absent"), std::make_pair(uint64_t{0}, false));

  c.SetBool("yes", true);
  c.SetBool("no", false);
  c.SetBytes("empty", "");
  EXPECT_EQ(c.GetBool("yes"), std::make_pair(true, true));
  EXPECT_EQ(c.GetBool("no"), std::make_pair(false, true));
  // The field exists but has no first byte: the value is false and the second flag still says
  // present.
  EXPECT_EQ(c.GetBool("empty"), std::make_pair(false, true));
  EXPECT_EQ(c.GetBool("absent"), std::make_pair(false, false));

  // The empty item and the zero byte must survive, since neither may be taken for a separator.
  c.SetByteArray("list", {"a", "", "c\0"s});
  EXPECT_EQ(c.GetByteArray("list"), std::make_pair(std::vector<Bytes>{"a", "", "c\0"s}, true));
  // The length is written "02"; the canonical form is "2", and the split refuses the leading zero.
  c.SetBytes("not a list", "02\0\0ab"s);
  EXPECT_FALSE(c.GetByteArray("not a list").second);
  EXPECT_FALSE(c.GetByteArray("absent").second);

  EXPECT_EQ(c.GetBytes("empty"), std::make_pair(Bytes(), true));
  EXPECT_EQ(c.GetBytes("absent"), std::make_pair(Bytes(), false));
  EXPECT_FALSE(c.Empty());

  Container hints_only;
  hints_only.SetHint("h", "1");
  // Marshal would still write the hint section for this container, so Empty does not mean that the
  // stream is only an end marker.
  EXPECT_TRUE(hints_only.Empty());
}

TEST(Container, JSONFields) {
  Container c;
  ASSERT_TRUE(SetJSON(c, "j", std::map<std::string, int>{{"a", 1}}));
  EXPECT_EQ(c.GetBytes("j").first, R"({"a":1})");
  std::map<std::string, int> back;
  EXPECT_TRUE(GetJSON(c, "j", back));
  EXPECT_EQ(back.at("a"), 1);

  // The encoder's error is returned and nothing is stored.
  EXPECT_FALSE(SetJSON(c, "bad", std::string("\xff")));
  // The string converts to a JSON value without complaint; the invalid UTF-8 is found when that
  // value is dumped, before anything is stored.
  EXPECT_FALSE(c.GetBytes("bad").second);

  ScopedLog log;
  c.SetBytes("garbage", "{");
  EXPECT_FALSE(GetJSON(c, "garbage", back));
  int wrong_type = 0;
  EXPECT_FALSE(GetJSON(c, "j", wrong_type));
  EXPECT_FALSE(GetJSON(c, "absent", back));
  // "garbage" fails in the parse and "j" in the conversion of an object to int, one line each. The
  // absent field is not logged.
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find("Error unmarshalling JSON: "), std::string::npos);
}

}  // namespace
}  // namespace quor::container
