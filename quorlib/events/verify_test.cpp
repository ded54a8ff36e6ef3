// Finalizing and verifying events against the in-memory test Backend.

#include <gtest/gtest.h>

#include <functional>

#include "quorlib/events/account.h"
#include "quorlib/events/backend.h"
#include "quorlib/events/device.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/serialize.h"
#include "quorlib/events/server.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "testing/testbackend.h"
#include "testing/verdict.h"

namespace quor::events {
namespace {

using quor::testing::ExpectVerdict;
using quor::testing::TestBackend;
using quor::testing::Verdict;

// Supplies finalized events of the own account in two kinds: a device event, which is exempt from
// the time window, and a peer verification, which is not. Tests alter a copy afterwards and check
// which step of the verification notices.
class VerifyTest : public ::testing::Test {
 protected:
  // A device event of the own account, finalized and received.
  Event OwnDevice() {
    auto p = std::make_shared<EventPartDevice>();
    p->DeviceName = "laptop";
    p->Platform = "linux";
    p->OSRelease = "6.1";
    p->AuthPubKey = Bytes(32, 'k');
    Event ev(p);
    ev.Header.ParentHash = b_.Own().AccountHash();
    b_.FinalizeOwn(ev);
    // Set after finalizing, as for a received event; the hash does not cover the hint, so the
    // event still verifies.
    ev.Header.Auxiliary.ServerHint = "hint1";
    return ev;
  }
  // A peer verification of the own key ring by the own account (checks the time window).
  Event PeerVerification() {
    auto p = std::make_shared<EventPartPeerKeyRingVerification>();
    p->VerifiedKeyRingHash = b_.Own().KeyRingHash();
    p->Method = "qr";
    Event ev(p);
    b_.FinalizeOwn(ev);
    return ev;
  }

  // Events hold a plain pointer to this backend. As a fixture member it outlives the events made
  // in a test body.
  TestBackend b_;
};

TEST_F(VerifyTest, FinalizedEventVerifies) {
  Event ev = OwnDevice();
  EXPECT_EQ(ev.Header.AuthorHash, b_.Own().KeyRingHash());
  EXPECT_EQ(ev.Footer.Signature.size(), 72u);  // 5-letter context + 67
  EXPECT_EQ(ev.Footer.Hash.size(), 32u);
  EXPECT_TRUE(ev.Verify()) << ev.Verify().error().Text();
  // And so does what the receiver parses from its bytes.
  auto received = DeserializeEvent(ev.Serialize(), &b_);
  ASSERT_TRUE(received);
  // Parsing bound the event to b_, which the signature check needs to find the author's key ring.
  EXPECT_TRUE(received->Verify());
}

// Flips the lowest bit of each byte in turn. What to expect is worked out from the parsed fields
// and not from byte offsets, so the test does not depend on the layout of the serialized form.
TEST_F(VerifyTest, EverySignedByteIsCovered) {
  Event ev = OwnDevice();
  const Bytes bytes = ev.Serialize();
  const auto signed_parts = ev.PartsAsByteArrays();
  int signed_changes = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    Bytes spoiled = bytes;
    spoiled[i] = static_cast<char>(spoiled[i] ^ 0x01);
    auto parsed = DeserializeEvent(spoiled, &b_);
    if (!parsed) continue;  // the flip broke the structure
    // A flip in the server hint, for example, leaves all three of these false, and then the hash
    // must still verify.
    const bool signed_changed = parsed->PartsAsByteArrays() != signed_parts;
    const bool signature_changed = parsed->Footer.Signature != ev.Footer.Signature;
    const bool hash_changed = parsed->Footer.Hash != ev.Footer.Hash;
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed->VerifyHash().has_value(),
              !signed_changed && !signature_changed && !hash_changed);
    if (signed_changed) {
      // The counter records how often the signature check below was really exercised.
      ++signed_changes;
      // Even with a hash made to match, the signature no longer does.
      parsed->Footer.Hash = parsed->hash();
      EXPECT_TRUE(parsed->VerifyHash());
      EXPECT_FALSE(parsed->VerifySignature());
    }
  }
  // If almost every flip broke the parsing, the loop would pass without testing anything; this
  // bound rules that out.
  EXPECT_GT(signed_changes, 100);
}

TEST_F(VerifyTest, ServerHintAndTimeAreNotSigned) {
  Event ev = OwnDevice();
  const Bytes hash = ev.Footer.Hash;
  ev.Header.Auxiliary.ServerHint = "another hint";
  // A device event is exempt from the time window, so Verify can pass as well, whatever the shift.
  ev.Header.Auxiliary.ServerCreationTime += 12345;
  EXPECT_EQ(ev.hash(), hash);
  EXPECT_TRUE(ev.Verify()) << ev.Verify().error().Text();
}

TEST_F(VerifyTest, ChangedClientTimeFailsTheHash) {
  Event ev = OwnDevice();
  ev.Header.ClientCreationTime += 1;
  auto r = ev.VerifyHash();
  ASSERT_FALSE(r);
  // The text gives the recomputed hash first and the stored one second.
  EXPECT_EQ(r.error().Text(), "hash mismatch EventPartDevice " + util::HexLower(ev.hash()) +
                                  " != " + util::HexLower(ev.Footer.Hash));
  ev.Footer.Hash.clear();  // unequal lengths are a mismatch, not a crash
  EXPECT_FALSE(ev.VerifyHash());
}

// Verify checks the hash first: an event whose signature and rules hold but whose hash is
// not its own fails, signed kind or not.
TEST_F(VerifyTest, VerifyRefusesAWrongHash) {
  Event account = b_.Own().account;
  account.SetBackend(&b_);
  Event device = OwnDevice();
  struct Case {
    const char* name;
    Event event;
    std::function<void(Bytes&)> spoil;
  };
  // The set pairs a signed kind with an unsigned one. Only the stored hash is spoiled, so the
  // parts and the signature stay valid.
  const Case cases[] = {
      {"one bit of a device's hash", device, [](Bytes& h) { h[5] ^= 0x01; }},
      {"a device's hash missing", device, [](Bytes& h) { h.clear(); }},
      {"another event's hash on a device", device, [&](Bytes& h) { h = account.Footer.Hash; }},
      {"one bit of an account's hash (no signature to fall back on)", account,
       [](Bytes& h) { h.back() ^= 0x80; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = c.event;
    // Passing before the spoiling shows that the failure below is due to the hash alone.
    ASSERT_TRUE(ev.Verify()) << ev.Verify().error().Text();
    c.spoil(ev.Footer.Hash);
    auto r = ev.Verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "hash mismatch " + std::string(ev.EventType()) + " " +
                                    util::HexLower(ev.hash()) + " != " + util::HexLower(ev.Footer.Hash));
  }
}

TEST_F(VerifyTest, SignatureFailures) {
  Event forged = OwnDevice();
  forged.Footer.Signature.back() ^= 0x01;
  // The hash covers the signature, so it has to be made anew; otherwise Verify would stop at the
  // hash mismatch and never reach the signature.
  forged.Footer.Hash = forged.hash();
  ExpectVerdict(forged.Verify(),
                Verdict::Plain("verifySignature(EventPartDevice) failed: SignVerifyDetached: "
                               "Error verifying signature for context event version 1"));

  // Signed by a key ring the device does not know: the lookup error, wrapped once.
  auto stranger = b_.MakeIdentity("stranger");
  auto p = std::make_shared<EventPartProfile>();
  p->Item = "name";
  Event ev(p);
  b_.FinalizeAs(ev, stranger);
  ExpectVerdict(ev.Verify(), Verdict::Plain("verifySignature(EventPartProfile) failed: sql: no "
                                            "rows in result set"));
}

TEST_F(VerifyTest, UnsignedKindsNeedNoSignature) {
  // An account event passes the signature check with an empty or a wrong signature and
  // without any lookup.
  Event acc = b_.Own().account;
  // Without a backend no lookup could succeed, so passing shows that the kind is decided before
  // the author is looked up.
  acc.SetBackend(nullptr);
  EXPECT_TRUE(acc.VerifySignature());
  acc.Footer.Signature = "garbage";
  EXPECT_TRUE(acc.VerifySignature());
}

// One row of the IsSigned table: with_author gives the event a non-empty AuthorHash, and the last
// two fields are the answers wanted from IsSigned and AuthorExpected. These are separate
// questions: an account event is unsigned and still has true for the second.
struct SignedCase {
  std::shared_ptr<const EventPartMain> part;
  bool with_author;
  bool is_signed;
  bool author_expected;
};

// A main part that only names its kind.
class NamedKind final : public EventPartMain {
 public:
  explicit NamedKind(std::string_view name) : name_(name) {}
  std::string_view eventType() const override { return name_; }
  std::vector<Bytes> partsAsByteArrays() const override { return {}; }
  Result<void> verify(const Event&) const override { return Ok(); }

 private:
  // A view, not a copy: the name must outlive the part, which the string literals used here do.
  std::string_view name_;
};

TEST(IsSigned, ByKindAndAuthor) {
  // The message appears twice because its answer depends on the author, while the profile without
  // an author shows that other kinds stay signed. The authorless message is the only row where no
  // author is expected.
  const SignedCase cases[] = {
      {std::make_shared<NamedKind>("EventPartServer"), false, false, true},
      {std::make_shared<NamedKind>("EventPartAccount"), false, false, true},
      {std::make_shared<NamedKind>("EventPartAccountKeyRing"), false, false, true},
      {std::make_shared<NamedKind>("EventPartDevice"), true, true, true},
      {std::make_shared<NamedKind>("EventPartMessage"), true, true, true},
      {std::make_shared<NamedKind>("EventPartMessage"), false, false, false},
      {std::make_shared<NamedKind>("EventPartProfile"), false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part->eventType()) + (c.with_author ? " with author" : ""));
    Event ev(c.part);
    if (c.with_author) ev.Header.AuthorHash = "author";
    EXPECT_EQ(ev.IsSigned(), c.is_signed);
    EXPECT_EQ(ev.AuthorExpected(), c.author_expected);
  }
  // A message without author passes the signature check without a lookup.
  Event anonymous(std::make_shared<NamedKind>("EventPartMessage"));
  // No backend was bound to this event, so a lookup could not have succeeded.
  EXPECT_TRUE(anonymous.VerifySignature());
}

struct WindowCase {
  const char* name;
  // Signed, so one column covers both directions; a negative value means that the client's clock
  // is ahead.
  int64_t server_minus_client;
  std::string want;  // empty: passes; otherwise the text after "...failed: "
};

TEST_F(VerifyTest, CreationTimeWindow) {
  // The limit itself passes in both directions and one millisecond more fails, each side with its
  // own text.
  const WindowCase cases[] = {
      {"equal", 0, ""},
      {"server 300000 later", 300000, ""},
      {"server 300001 later", 300001, "ServerCreationTime too late"},
      {"client 300000 later", -300000, ""},
      {"client 300001 later", -300001, "ClientCreationTime too late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = PeerVerification();
    const uint64_t client = ev.Header.ClientCreationTime;
    // A negative offset is converted to unsigned and wraps, and the sum wraps back, so -300001
    // gives a server time 300001 ms before the client's.
    const uint64_t server = client + c.server_minus_client;
    // The server time is outside the hash and the signature, so changing it after finalizing can
    // upset nothing but the window.
    ev.Header.Auxiliary.ServerCreationTime = server;
    if (c.want.empty()) {
      ExpectVerdict(ev.Verify(), Verdict::Pass());
    } else {
      ExpectVerdict(ev.Verify(),
                    Verdict::Plain(Sprintf("verifyCreationTimes(EventPartPeerKeyRingVerification) "
                                           "failed: %s server:%llu client:%llu",
                                           c.want.c_str(), (unsigned long long)server,
                                           (unsigned long long)client)));
    }
  }
  // Not yet stored by the server: the window fails.
  Event unstored = PeerVerification();
  // Against a current client time, 0 is far more than five minutes behind.
  unstored.Header.Auxiliary.ServerCreationTime = 0;
  EXPECT_FALSE(unstored.Verify());
}

TEST_F(VerifyTest, DeviceAndProfileAreExemptFromTheWindow) {
  Event device = OwnDevice();
  // The same value that makes the peer verification above fail.
  device.Header.Auxiliary.ServerCreationTime = 0;
  EXPECT_TRUE(device.Verify()) << device.Verify().error().Text();
  // One day in milliseconds, 288 times the allowed difference.
  device.Header.Auxiliary.ServerCreationTime = device.Header.ClientCreationTime + 86400000;
  EXPECT_TRUE(device.Verify());

  auto p = std::make_shared<EventPartProfile>();
  p->Item = "name";
  Event profile(p);
  b_.FinalizeOwn(profile);
  profile.Header.Auxiliary.ServerCreationTime = 1;
  EXPECT_TRUE(profile.Verify()) << profile.Verify().error().Text();
}

TEST_F(VerifyTest, FinalizeSetsTimeAuthorSignatureAndHash) {
  // The clock stands still while this object lives, so the client time can be compared exactly.
  quortime::ScopedNowForTest fixed(
      [] { return quortime::FromMillisecondsSinceUnix(1700000000123); });
  auto p = std::make_shared<EventPartProfile>();
  p->Item = "name";
  Event ev(p);
  ASSERT_TRUE(ev.Finalize(&b_));
  EXPECT_EQ(ev.Header.ClientCreationTime, 1700000000123u);
  EXPECT_EQ(ev.Header.AuthorHash, b_.Own().KeyRingHash());
  EXPECT_EQ(ev.GetBackend(), &b_);
  EXPECT_EQ(ev.Footer.Hash, ev.hash());
  EXPECT_TRUE(ev.VerifySignature());

  // Without a Backend the event stays unsigned.
  Event bare(p);
  // With no backend given or bound, the signing step is skipped, but the hash is still made, here
  // over an empty signature.
  ASSERT_TRUE(bare.Finalize(nullptr));
  EXPECT_TRUE(bare.Footer.Signature.empty());
  EXPECT_TRUE(bare.Header.AuthorHash.empty());
  EXPECT_EQ(bare.Footer.Hash, bare.hash());

  // A Backend that cannot sign makes Finalize fail, so nothing unsigned is sent.
  Event unsignable(p);
  // Unlike nullptr, this is a backend, so the signing step runs; its error ends Finalize before
  // the hash is set.
  auto r = unsignable.Finalize(&NullBackend());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no Backend bound to event");
}

TEST_F(VerifyTest, AccountOfTheAuthor) {
  Event ev = OwnDevice();
  auto acc = ev.Account();
  ASSERT_TRUE(acc) << acc.error().Text();
  EXPECT_EQ((*acc)->GetHash(), b_.Own().AccountHash());

  // The two bytes ab and cd show up in the error as the hex text "abcd", followed by the lookup's
  // own error.
  ev.Header.AuthorHash = "\xab\xcd";
  auto missing = ev.Account();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "FindAccountKeyRingByHash(abcd) failed: sql: no rows in result set");
}

TEST_F(VerifyTest, PrevEmpty) {
  Event ev = OwnDevice();
  EXPECT_TRUE(ev.verifyPrevEmpty());
  // The event need not be finalized again, because verifyPrevEmpty reads only the header and the
  // kind.
  ev.Header.PrevHash = "x";
  ExpectVerdict(ev.verifyPrevEmpty(),
                Verdict::Plain("PrevHash should be empty in EventPartDevice events"));
}

using FinalizeDeathTest = VerifyTest;

TEST_F(FinalizeDeathTest, FinalizingTwiceEndsTheProcess) {
  // In this style the child process runs the test again from its start instead of going on from a
  // fork, which suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Event ev = OwnDevice();
  // OwnDevice has already finalized the event, so its client time is set and the first check in
  // Finalize fires.
  EXPECT_DEATH((void)ev.Finalize(&b_), "cannot finalize twice");
}

TEST_F(FinalizeDeathTest, FinalizingTheServerEventEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text belongs to the second check in Finalize, so the server event must arrive
  // with a client time of 0 to get past the first.
  Event server = ConstructServerEvent("host");
  EXPECT_DEATH((void)server.Finalize(nullptr), "Don't finalize Server-Events!");
}

}  // namespace
}  // namespace quor::events
