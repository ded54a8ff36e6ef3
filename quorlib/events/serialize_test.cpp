// Serialized events: every identity kind round-trips; malformed inputs give the parser's
// errors; the wrapped form of kinds that travel as messages.

#include "quorlib/events/serialize.h"

#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/device.h"
#include "quorlib/events/fields.h"
#include "quorlib/events/header_part.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/kind_table.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/events/server.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/util/canonical.h"

#include <gtest/gtest.h>

#include <functional>

namespace quor::events {
namespace {

using namespace std::string_literals;

// The values are picked to expose encoding slips. PrevHash has a NUL inside, so code that stops at
// a NUL would cut it to "prev", and the client time has eight different bytes, so a wrong byte
// order shows.
EventHeader SampleHeader() {
  EventHeader h;
  h.PrevHash = "prev\0hash"s;
  h.ParentHash = Bytes(32, '\x11');
  h.ClientCreationTime = 0x0102030405060708ull;
  h.AuthorHash = Bytes(32, '\x22');
  h.Auxiliary.ServerHint = "hint";
  h.Auxiliary.ServerCreationTime = 1700000000123ull;
  return h;
}

// The Hash is filler, not the digest of any event built here. Parsing accepts it as it stands, and
// the round trip only asks that it comes back unchanged.
EventFooter SampleFooter() { return {"sig\0nature"s, Bytes(32, '\x33')}; }

// One event of each identity kind (and the header kind), every field set.
std::vector<Event> OneOfEachKind() {
  std::vector<std::shared_ptr<const EventPartMain>> parts;
  {
    auto p = std::make_shared<EventPartServer>();
    p->Name = "kestivon.example";
    p->Hostname = "host";
    p->Port = 443;
    p->ApiRoot = "quor/api/";
    // A run of 32 NULs has to survive a format in which a double NUL carries meaning.
    p->SigPublicKey = Bytes(32, '\0');
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartAccount>();
    p->Username = "alice";
    p->ClientToken = Bytes(32, '\x05');
    p->Auxiliary.EncryptedLevel2SecretKey = "sealed\0l2"s;
    p->Auxiliary.AuthPubKey = Bytes(32, '\x06');
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartAccountKeyRing>();
    p->PublicKey = Bytes(32, '\x07');
    p->SigPublicKey = Bytes(32, '\x08');
    // An empty part still counts as a part. The key ring needs both auxiliary parts, so dropping
    // the empty one would make the event unreadable.
    p->Auxiliary.SigByPrev = "";
    p->Auxiliary.Keys = "keys\0bundle"s;
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartDevice>();
    p->DeviceName = "laptop";
    p->Platform = "windows";
    p->OSRelease = "10";
    p->AuthPubKey = Bytes(32, '\x09');
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartProfile>();
    p->Item = "avatar";
    // The s suffix keeps all three bytes; as a plain literal the value would end at its leading
    // NUL and be empty.
    p->Content = "\0\1\2"s;
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartPeerKeyRingVerification>();
    p->VerifiedKeyRingHash = Bytes(32, '\x0a');
    p->Method = "qr";
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartSecureExchange>();
    p->Key = "k";
    p->Type = "t";
    // This tests an empty value in the last main part, where nothing of the same section follows
    // it.
    p->Blob = ""s;
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventHeaderPart>();
    // The same header goes in twice, once as the main parts of this kind and once as the header of
    // the event that carries it.
    p->Header = SampleHeader();
    parts.push_back(p);
  }
  std::vector<Event> out;
  for (auto& p : parts) out.emplace_back(p, SampleHeader(), SampleFooter());
  return out;
}

TEST(Serialize, EveryKindRoundTripsToTheSameBytes) {
  for (const Event& ev : OneOfEachKind()) {
    SCOPED_TRACE(std::string(ev.EventType()));
    const Bytes bytes = ev.Serialize();
    auto back = DeserializeEvent(bytes, nullptr);
    // This has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->EventType(), ev.EventType());
    EXPECT_EQ(back->Header, ev.Header);
    EXPECT_EQ(back->Footer, ev.Footer);
    // The two main parts are different objects, so they are compared through the parts they write,
    // not by pointer.
    EXPECT_EQ(back->MainPart->partsAsByteArrays(), ev.MainPart->partsAsByteArrays());
    EXPECT_EQ(back->MainPart->auxiliaryAsByteArrays(), ev.MainPart->auxiliaryAsByteArrays());
    EXPECT_EQ(back->Serialize(), bytes);
    // Checked apart from the Footer, whose Hash is the filler from SampleFooter and says nothing
    // about the computed hash.
    EXPECT_EQ(back->hash(), ev.hash());
  }
}

TEST(Serialize, LayoutOfTheParts) {
  auto p = std::make_shared<EventPartDevice>();
  p->DeviceName = "d";
  p->Platform = "p";
  p->OSRelease = "o";
  p->AuthPubKey = "k";
  Event ev(p, SampleHeader(), SampleFooter());
  const Bytes bytes = ev.Serialize();
  auto parts = util::SplitStringToBeSigned(bytes);
  ASSERT_TRUE(parts);
  // The list below holds views, so this value needs a name to stay alive until the comparison. The
  // client time can be a literal because none of its eight bytes is NUL.
  const Bytes server_time = EncodeUint64(1700000000123ull);
  // By index: 0 is the kind, 1 the header count, 2 to 5 the header, 6 the main count, 7 to 10 the
  // device fields, 11 the header auxiliary count, 12 and 13 its parts, 14 the auxiliary count of
  // the kind, 15 and 16 the footer. Each section but the footer is preceded by its count as
  // decimal text.
  const std::vector<BytesView> want = {"EventPartDevice",
                                       "4",
                                       ev.Header.PrevHash,
                                       ev.Header.ParentHash,
                                       "\x01\x02\x03\x04\x05\x06\x07\x08",
                                       ev.Header.AuthorHash,
                                       "4",
                                       "d",
                                       "p",
                                       "o",
                                       "k",
                                       "2",
                                       "hint",
                                       server_time,
                                       "0",
                                       ev.Footer.Signature,
                                       ev.Footer.Hash};
  EXPECT_EQ(*parts, want);
  // The signed parts are the first 7 + n of them.
  auto signed_parts = ev.PartsAsByteArrays();
  // Here n is 4, the device fields, so 7 + 4 = 11. The server hint, the server time and the footer
  // come after these and are not signed.
  ASSERT_EQ(signed_parts.size(), 11u);
  for (size_t i = 0; i < signed_parts.size(); ++i) EXPECT_EQ(signed_parts[i], want[i]);
}

TEST(Serialize, ServerPortIsTwoBytesBigEndian) {
  Event ev = ConstructServerEvent("h");
  // The part is copied because the event only gives out a const one. Index 2 is the port, after
  // Name and Hostname, and 443 is 0x01BB.
  auto p = std::make_shared<EventPartServer>(*ev.As<EventPartServer>());
  p->Port = 443;
  EXPECT_EQ(p->partsAsByteArrays()[2], "\x01\xBB");
}

// The parts of a serialized event, each count given as text so tests can spoil it.
struct Raw {
  // The defaults form a valid profile event, so a test changes only what it is about. A count is
  // independent of the vector it describes: changing just the count makes it disagree with the
  // parts, changing both keeps the list aligned.
  std::string kind = "EventPartProfile";
  std::string header_count = "4";
  // The third part is the client time and needs at least 8 bytes; longer values are accepted.
  std::vector<Bytes> header = {"", "", Bytes(8, '\0'), "author"};
  std::string main_count = "2";
  std::vector<Bytes> main = {"item", "content"};
  std::string header_aux_count = "2";
  std::vector<Bytes> header_aux = {"hint", Bytes(8, '\0')};
  std::string aux_count = "0";
  std::vector<Bytes> aux = {};
  std::vector<Bytes> footer = {"sig", "hash"};

  // Writes the sections in wire order with the counts exactly as given, never derived from the
  // vector sizes.
  Bytes Join() const {
    std::vector<Bytes> p{kind, header_count};
    p.insert(p.end(), header.begin(), header.end());
    p.push_back(main_count);
    p.insert(p.end(), main.begin(), main.end());
    p.push_back(header_aux_count);
    p.insert(p.end(), header_aux.begin(), header_aux.end());
    p.push_back(aux_count);
    p.insert(p.end(), aux.begin(), aux.end());
    p.insert(p.end(), footer.begin(), footer.end());
    return util::JoinStringToBeSigned(p);
  }
};

struct MalformedCase {
  const char* name;
  std::function<void(Raw&)> spoil;
  std::string want;  // empty: parses
};

TEST(Deserialize, StructuralFaults) {
  const std::string paniced = "Deserializer paniced";
  // Two errors split the bad counts. Text with no leading number, or the twenty nines that exceed
  // 64 bits, gives "SScanf problem"; "4abc" is read as 4 and passes. A count that reads as a
  // number but does not fit the parts, such as "-1" or "1000", gives "Deserializer paniced", as do
  // missing and short parts.
  const MalformedCase cases[] = {
      {"valid", [](Raw&) {}, ""},
      {"unknown kind", [](Raw& r) { r.kind = "EventPartNope"; }, "Event not found: EventPartNope"},
      {"header count not a number", [](Raw& r) { r.header_count = "x"; }, "SScanf problem"},
      {"header count empty", [](Raw& r) { r.header_count = ""; }, "SScanf problem"},
      {"header count overflows", [](Raw& r) { r.header_count = "99999999999999999999"; },
       "SScanf problem"},
      {"header count with trailing text", [](Raw& r) { r.header_count = "4abc"; }, ""},
      {"header count 3",
       [](Raw& r) {
         // The part goes along with the count, so the sections after it stay aligned and the
         // missing author hash is the only fault.
         r.header_count = "3";
         r.header.pop_back();
       },
       paniced},
      {"header count beyond the parts", [](Raw& r) { r.header_count = "1000"; }, paniced},
      {"time part of 7 bytes", [](Raw& r) { r.header[2] = Bytes(7, '\0'); }, paniced},
      {"time part of 9 bytes", [](Raw& r) { r.header[2] = Bytes(9, '\0'); }, ""},
      {"main count x", [](Raw& r) { r.main_count = "x"; }, "SScanf problem"},
      {"negative main count", [](Raw& r) { r.main_count = "-1"; }, paniced},
      {"main count beyond the parts", [](Raw& r) { r.main_count = "400"; }, paniced},
      {"header aux count 1",
       [](Raw& r) {
         // The hint stays and the server time is gone, again with a matching count.
         r.header_aux_count = "1";
         r.header_aux.pop_back();
       },
       paniced},
      {"server time of 7 bytes", [](Raw& r) { r.header_aux[1] = Bytes(7, '\0'); }, paniced},
      {"aux count x", [](Raw& r) { r.aux_count = "x"; }, "SScanf problem"},
      {"aux count beyond the parts", [](Raw& r) { r.aux_count = "3"; }, paniced},
      {"no hash part", [](Raw& r) { r.footer.pop_back(); }, paniced},
      {"no footer", [](Raw& r) { r.footer.clear(); }, paniced},
      {"parts after the hash", [](Raw& r) { r.footer.push_back("extra"); }, ""},
      {"a main part too few",
       [](Raw& r) {
         // The profile kind reads two parts, so the content is missing here.
         r.main_count = "1";
         r.main.pop_back();
       },
       paniced},
      {"a main part more",
       [](Raw& r) {
         // The kind reads its two parts and leaves the third; the count still tells the parser
         // where the next section starts.
         r.main_count = "3";
         r.main.push_back("ignored");
       },
       ""},
      {"header kind short of parts",
       [](Raw& r) {
         // The header kind reads four main parts, and the fourth, the author hash, is absent.
         r.kind = "EventHeader";
         r.main_count = "3";
         r.main = {"a", "b", Bytes(8, '\0')};
       },
       paniced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh value for each case keeps one fault from leaking into the next.
    Raw raw;
    c.spoil(raw);
    auto ev = DeserializeEvent(raw.Join(), nullptr);
    if (c.want.empty()) {
      // The error is only asked for when the expectation fails, so a successful result is never
      // asked for its error.
      EXPECT_TRUE(ev) << ev.error().Text();
    } else {
      // A failed ASSERT leaves the whole test, so the cases after it do not run.
      ASSERT_FALSE(ev);
      EXPECT_EQ(ev.error().Text(), c.want);
    }
  }
}

TEST(Deserialize, NotACanonicalArray) {
  // Nothing with a double NUL is the empty list, which has no kind name.
  auto empty = DeserializeEvent("", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "Deserializer paniced");
  // A split error comes back unchanged.
  auto split = DeserializeEvent(Bytes("02\0\0ab", 6), nullptr);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Text(), "split error");
}

struct KindFault {
  const char* name;
  std::string kind;
  std::vector<Bytes> main;
  std::vector<Bytes> aux;
};

TEST(Deserialize, MalformedPartsOfEachIdentityKind) {
  // Unlike the cases above, the counts here match the parts, so the envelope is sound and the
  // fault lies in what the kind itself reads. Where a section is not the one under test it is
  // mostly complete: the account with one main part still has both auxiliary parts.
  const KindFault faults[] = {
      {"server: 4 main parts", "EventPartServer", {"n", "h", "\x01\xbb", "r"}, {}},
      {"server: port of 1 byte", "EventPartServer", {"n", "h", "\x01", "r", "k"}, {}},
      {"server: port empty", "EventPartServer", {"n", "h", "", "r", "k"}, {}},
      {"account: 1 main part", "EventPartAccount", {"alice"}, {"l2", "auth"}},
      {"account: 1 auxiliary part", "EventPartAccount", {"alice", Bytes(32, 't')}, {"l2"}},
      {"account: no auxiliary part", "EventPartAccount", {"alice", Bytes(32, 't')}, {}},
      {"key ring: 1 main part", "EventPartAccountKeyRing", {"pk"}, {"", "keys"}},
      {"key ring: 1 auxiliary part", "EventPartAccountKeyRing", {"pk", "spk"}, {""}},
      {"device: 3 main parts", "EventPartDevice", {"d", "p", "o"}, {}},
      {"profile: 1 main part", "EventPartProfile", {"item"}, {}},
      {"peer verification: 1 main part", "EventPartPeerKeyRingVerification", {"h"}, {}},
      {"secure exchange: 2 main parts", "EventPartSecureExchange", {"k", "t"}, {}},
      {"header: 3 main parts", "EventHeader", {"p", "q", Bytes(8, '\0')}, {}},
      {"header: time of 7 bytes",
       "EventHeader",
       {"p", "q", Bytes(7, '\0'), "a"},
       {"h", Bytes(8, '\0')}},
      {"header: 1 auxiliary part", "EventHeader", {"p", "q", Bytes(8, '\0'), "a"}, {"h"}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Raw raw;
    raw.kind = f.kind;
    raw.main = f.main;
    // Taking the counts from the sizes keeps a wrong count from hiding the fault under test.
    raw.main_count = std::to_string(f.main.size());
    raw.aux = f.aux;
    raw.aux_count = std::to_string(f.aux.size());
    auto ev = DeserializeEvent(raw.Join(), nullptr);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().Text(), "Deserializer paniced");
  }
}

TEST(Deserialize, LenientReadsReencodeDifferently) {
  Raw raw;
  // Five header parts with a matching count: the parser uses the first four and drops the fifth.
  raw.header_count = "5";
  raw.header.push_back("fifth");
  const Bytes received = raw.Join();
  auto ev = DeserializeEvent(received, nullptr);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->Header.AuthorHash, "author");
  // This shows that the parser moves on by the received count. Stepping over a fixed four would
  // take "fifth" for the main count.
  EXPECT_EQ(ev->As<EventPartProfile>()->Item, "item");
  // The re-encoding uses "4", so it (and therefore the hash) differs from what arrived.
  Raw four;
  EXPECT_EQ(ev->Serialize(), four.Join());
  EXPECT_NE(ev->Serialize(), received);
}

TEST(Deserialize, BindsTheBackend) {
  Raw raw;
  // The address is made up, so it may be compared but never dereferenced.
  auto* fake = reinterpret_cast<Backend*>(0x1234);
  // The joined bytes are a temporary that lives until the end of this statement. That is enough,
  // because the parts are copied into the event during the call.
  auto ev = DeserializeEventFromArrays(*util::SplitStringToBeSigned(raw.Join()), fake);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->GetBackend(), fake);
}

TEST(KindTable, HoldsTheIdentityKindsAndTheHeader) {
  for (auto name : {kinds::EventHeader, kinds::EventPartServer, kinds::EventPartAccount,
                    kinds::EventPartAccountKeyRing, kinds::EventPartDevice, kinds::EventPartProfile,
                    kinds::EventPartPeerKeyRingVerification, kinds::EventPartSecureExchange}) {
    EXPECT_NE(FindEventPartNewFunc(name), nullptr) << name;
  }
  // Unknown and empty names give null, so a caller must check the result before calling it.
  EXPECT_EQ(FindEventPartNewFunc("EventPartNope"), nullptr);
  EXPECT_EQ(FindEventPartNewFunc(""), nullptr);
}

// A kind that travels wrapped as a message, standing in for retention policies.
class WrappedKind final : public EventPartMain {
 public:
  std::string_view eventType() const override { return "EventPartChannelRetentionPolicy"; }
  // The explicit length is needed because the first byte is NUL.
  std::vector<Bytes> partsAsByteArrays() const override { return {Bytes("\x00\x01", 2), "days"}; }
  Result<void> verify(const Event&) const override { return Ok(); }
  // Returning a category is what makes the event sign and serialize as a message.
  std::optional<MessageCategory> encapsulateAsMessageCategory() const override {
    return MessageCategoryChannelRetentionPolicy;
  }
};

TEST(Wrapping, SignsAndSerializesAsAMessage) {
  Event ev(std::make_shared<WrappedKind>(), SampleHeader(), SampleFooter());
  // The event still reports its own kind, although the first signed part below says
  // "EventPartMessage".
  EXPECT_EQ(ev.EventType(), "EventPartChannelRetentionPolicy");

  const Bytes inner = util::JoinStringToBeSigned({BytesView("\x00\x01", 2), "days"});
  const Bytes token(24, '\0');
  // The hash covers the joined inner parts together with the token. Both travel as unsigned
  // auxiliary parts, and this hash among the signed parts ties them to the signature.
  const Bytes deletable = hasher::Sha256Bytes(util::JoinStringToBeSigned({inner, token}));

  auto signed_parts = ev.PartsAsByteArrays();
  ASSERT_EQ(signed_parts.size(), 11u);
  EXPECT_EQ(signed_parts[0], "EventPartMessage");
  EXPECT_EQ(signed_parts[6], "4");
  // High byte first: 0x27 * 256 + 0x11 = 9984 + 17 = 10001.
  EXPECT_EQ(signed_parts[7], Bytes("\x27\x11", 2));  // 10001
  EXPECT_EQ(signed_parts[8], Bytes(4, '\0'));        // no attachments
  EXPECT_EQ(signed_parts[9], deletable);
  EXPECT_EQ(signed_parts[10], "\x01");  // ChainKnowledgePartial

  const Bytes bytes = ev.Serialize();
  auto parts = util::SplitStringToBeSigned(bytes);
  ASSERT_TRUE(parts);
  // The 11 signed parts are followed by 4 (header auxiliary count, hint, server time, auxiliary
  // count), the 2 auxiliary parts and the 2 footer parts, 19 in all.
  ASSERT_EQ(parts->size(), 11u + 4 + 2 + 2);
  EXPECT_EQ((*parts)[14], "2");  // auxiliary count
  EXPECT_EQ((*parts)[15], inner);
  EXPECT_EQ((*parts)[16], token);
}

// A message-like part that unwraps to `inner`, or fails.
class Unwrapping final : public EventPartMain {
 public:
  // Taking a Result lets one class play both the successful and the failing unwrap.
  explicit Unwrapping(Result<std::shared_ptr<const EventPartMain>> inner)
      : inner_(std::move(inner)) {}
  std::string_view eventType() const override { return "EventPartMessage"; }
  std::vector<Bytes> partsAsByteArrays() const override { return {}; }
  Result<void> verify(const Event&) const override { return Ok(); }
  bool canDecapsulate() const override { return true; }
  Result<std::shared_ptr<const EventPartMain>> decapsulateMainPart() const override {
    return inner_;
  }

 private:
  Result<std::shared_ptr<const EventPartMain>> inner_;
};

TEST(Decapsulate, KeepsHeaderFooterAndBackend) {
  auto* fake = reinterpret_cast<Backend*>(0x99);
  auto inner = std::make_shared<WrappedKind>();
  Event ev(std::make_shared<Unwrapping>(std::shared_ptr<const EventPartMain>(inner)),
           SampleHeader(), SampleFooter(), fake);
  auto out = ev.Decapsulate();
  ASSERT_TRUE(out);
  // The pointers are equal, so the unwrapped part is handed on and not copied.
  EXPECT_EQ(out->MainPart.get(), inner.get());
  EXPECT_EQ(out->Header, ev.Header);
  EXPECT_EQ(out->Footer, ev.Footer);
  EXPECT_EQ(out->GetBackend(), fake);

  // The error of the part must come back behind a prefix that names the failed step.
  Event failing(std::make_shared<Unwrapping>(Fail("DeletableContentHash doesn't match")));
  auto err = failing.Decapsulate();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "decapsulateMainPart failed: DeletableContentHash doesn't match");

  // A part that does not unwrap is no error: the event comes back with the same main part object.
  Event plain(std::make_shared<EventPartProfile>());
  auto same = plain.Decapsulate();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->MainPart, plain.MainPart);
}

TEST(ServerEvent, FixedFieldsAndHash) {
  Event a = ConstructServerEvent("one.example");
  const auto* p = a.As<EventPartServer>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name, "kestivon.example");
  EXPECT_EQ(p->Hostname, "one.example");
  EXPECT_EQ(p->Port, 42);
  EXPECT_EQ(p->ApiRoot, "quor/api/");
  EXPECT_EQ(p->SigPublicKey, Bytes(32, '\0'));
  EXPECT_EQ(a.Header, EventHeader{});
  EXPECT_TRUE(a.Footer.Signature.empty());
  EXPECT_EQ(a.Footer.Hash.size(), 32u);
  // The stored hash was computed while Footer.Hash was still empty. That it matches now shows that
  // hash() does not depend on that field.
  EXPECT_EQ(a.Footer.Hash, a.hash());
  EXPECT_EQ(a.GetBackend(), nullptr);
  EXPECT_EQ(ConstructServerEvent("one.example").Footer.Hash, a.Footer.Hash);
  EXPECT_NE(ConstructServerEvent("two.example").Footer.Hash, a.Footer.Hash);
}

}  // namespace
}  // namespace quor::events
