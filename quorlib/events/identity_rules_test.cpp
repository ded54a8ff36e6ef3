// The rule tables of the identity kinds: each rule in order, with its text, number and
// permanence, verified through the generic verification against the test Backend.

#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/device.h"
#include "quorlib/events/header_part.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/events/server.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/util/idtext.h"
#include "testing/testbackend.h"
#include "testing/verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace quor::events::identity_rules {
namespace {

using quor::testing::ExpectVerdict;
using quor::testing::TestBackend;
using quor::testing::TestIdentity;
using quor::testing::Verdict;

// Stands for a store that fails, as opposed to one that merely has no such row; the rules must
// report the two differently.
const Error kDiskError = Error::New("disk I/O error");
// The text of a lookup that finds nothing, as it appears when a rule passes the error on without a
// prefix.
const Verdict kNoRows = Verdict::Plain("sql: no rows in result set");

// Which check a row runs.
enum class Entry { Verify, WithoutHashAndSignature };

// Rows signed by an identity unknown to the Backend use the second entry. Verify() checks the
// signature first, which needs the author's key ring, so it would stop there and never reach the
// rule about the author.
Result<void> Check(const Event& ev, Entry entry) {
  return entry == Entry::Verify ? ev.Verify() : ev.VerifyWithoutHashAndSignature();
}

// Everything a row may change before the event is finalized.
template <class Part>
struct RowSetup {
  // References to the test's own objects: a change made by a row lands in the very part and header
  // from which the event is built afterwards.
  TestBackend& b;
  Part& part;
  EventHeader& header;
  // Whom the event is signed as (own identity unless a row says otherwise).
  const TestIdentity* signer;
  // Holds an identity a row signs as.
  std::optional<TestIdentity> other = std::nullopt;

  // Stores the identity in the setup because `signer` is a plain pointer and the argument ends
  // with the call. From then on `signer` may point into this object, so a setup must not be copied
  // or moved after SignAs().
  void SignAs(TestIdentity id) {
    other.emplace(std::move(id));
    signer = &*other;
  }
};

template <class Part>
struct RuleCase {
  // One row of a rule table: `spoil` changes an otherwise valid event and `want` is the verdict
  // expected. Some rows break two rules at once, and the verdict then proves which of them is
  // checked first.
  const char* name;
  std::function<void(RowSetup<Part>&)> spoil;
  Verdict want;
  Entry entry = Entry::Verify;
};

// ---- EventPartAccount ----

TEST(AccountRules, InOrder) {
  // An empty name has a message of its own, so this one starts at 1 character. Both bounds are
  // inclusive: 3 and 60 pass, 2 and 61 fail.
  const Verdict between = Verdict::Plain("Username should be between 3 and 60 characters");
  // Whitespace means the Unicode property White_Space, not just ASCII: U+00A0, U+0085 and U+3000
  // count, while U+200B does not and passes.
  const Verdict whitespace = Verdict::Plain("Username should not contain whitespace");
  // Each row for this verdict has a different defect: 0xff never occurs in UTF-8, c0 af is an
  // overlong form of "/", ed a0 80 encodes the surrogate U+D800, and e2 82 lacks its third byte.
  const Verdict utf8 = Verdict::Plain("Username should be valid utf8");
  using S = RowSetup<EventPartAccount>;
  const RuleCase<EventPartAccount> cases[] = {
      {"valid", [](S&) {}, Verdict::Pass()},
      {"1. PrevHash", [](S& s) { s.header.PrevHash = "p"; },
       Verdict::Plain("Accounts shouldn't have a PrevHash")},
      {"1. before 2.",
       [](S& s) {
         // The unknown server would break rule 2 as well, but the PrevHash verdict must win.
         s.header.PrevHash = "p";
         s.header.ParentHash = "nope";
       },
       Verdict::Plain("Accounts shouldn't have a PrevHash")},
      {"2. unknown server", [](S& s) { s.header.ParentHash = "\x0a\xbc"; },
       Verdict::Plain("Server not found: 0ABC")},
      {"2. store error is no verdict", [](S& s) { s.b.FailLookup("FindServerByHash", kDiskError); },
       Verdict::Plain("FindServerByHash failed: disk I/O error")},
      {"3. AuthorHash", [](S& s) { s.header.AuthorHash = "a"; },
       Verdict::Plain("Accounts shouldn't have a AuthorHash")},
      {"4. empty user name",
       [](S& s) {
         // The 5-byte token breaks rule 5 too, so this row also fixes the order of rules 4 and 5.
         s.part.Username = "";
         s.part.ClientToken = "short";
       },
       Verdict::Plain("Username should be at least one character")},
      {"4. not UTF-8", [](S& s) { s.part.Username = "ab\xff"; }, utf8},
      {"4. overlong encoding", [](S& s) { s.part.Username = "ab\xc0\xaf"; }, utf8},
      {"4. surrogate", [](S& s) { s.part.Username = "ab\xed\xa0\x80"; }, utf8},
      {"4. truncated sequence", [](S& s) { s.part.Username = "abc\xe2\x82"; }, utf8},
      {"4. 2 characters", [](S& s) { s.part.Username = "ab"; }, between},
      {"4. 3 characters", [](S& s) { s.part.Username = "abc"; }, Verdict::Pass()},
      {"4. 3 accented letters in 6 bytes",
       [](S& s) { s.part.Username = "\xc3\xa9\xc3\xa9\xc3\xa9"; }, Verdict::Pass()},
      {"4. 60 characters", [](S& s) { s.part.Username = std::string(60, 'x'); }, Verdict::Pass()},
      {"4. 61 characters", [](S& s) { s.part.Username = std::string(61, 'x'); }, between},
      {"4. space", [](S& s) { s.part.Username = "a b"; }, whitespace},
      {"4. tab", [](S& s) { s.part.Username = "a\tb"; }, whitespace},
      {"4. no-break space", [](S& s) { s.part.Username = "a\u00a0b"; }, whitespace},
      {"4. next line U+0085", [](S& s) { s.part.Username = "a\u0085b"; }, whitespace},
      {"4. ideographic space", [](S& s) { s.part.Username = "a\u3000b"; }, whitespace},
      {"4. zero width space is not White_Space", [](S& s) { s.part.Username = "a\u200bb"; },
       Verdict::Pass()},
      {"5. token of 31 bytes", [](S& s) { s.part.ClientToken = Bytes(31, 't'); },
       Verdict::Plain("ClientToken must be 32 bytes")},
      {"5. token of 33 bytes", [](S& s) { s.part.ClientToken = Bytes(33, 't'); },
       Verdict::Plain("ClientToken must be 32 bytes")},
      {"auxiliary parts are not verified", [](S& s) { s.part.Auxiliary.AuthPubKey = "x"; },
       Verdict::Pass()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Backend for each row, so that a lookup failure or a key ring set up by one row can't
    // reach the next.
    TestBackend b;
    auto part = std::make_shared<EventPartAccount>();
    part->Username = "alice";
    part->ClientToken = Bytes(32, 't');
    EventHeader header;
    header.ParentHash = b.ServerEvent().Footer.Hash;
    S s{b, *part, header, &b.Own()};
    // Has to run before the event is built and finalized. The event copies the header, and the
    // hash covers both header and part, so a later change would give a hash mismatch instead of
    // the rule's verdict.
    c.spoil(s);
    Event ev(part, header);
    ASSERT_TRUE(ev.Finalize(nullptr));  // accounts are not signed
    // The server's time is still 0 here, far outside the 300000 ms allowed between the two times.
    // It can be set after finalizing because the auxiliary header is not part of the hash.
    ev.Header.Auxiliary.ServerCreationTime = ev.Header.ClientCreationTime;
    // Bound only after finalizing, so the Backend takes no part in completing the event; the rules
    // need it to look up the server.
    ev.SetBackend(&b);
    ExpectVerdict(Check(ev, c.entry), c.want);
  }
}

// ---- EventPartAccountKeyRing ----

TEST(KeyRingRules, InOrder) {
  using S = RowSetup<EventPartAccountKeyRing>;
  // In the rows with this verdict the account already has "ring1", so a new key ring has to name
  // exactly that one in PrevHash; an empty or different hash is refused.
  const Verdict end_of_chain = Verdict::Pub(quorerr::ErrNotEndOfChain);
  // Having no key ring yet is accepted only together with an empty PrevHash. A store error must
  // not be taken for that case, or an account whose key ring merely couldn't be read would look
  // like one at the start of its chain.
  const RuleCase<EventPartAccountKeyRing> cases[] = {
      {"first key ring", [](S&) {}, Verdict::Pass()},
      {"1. second key ring with empty PrevHash",
       [](S& s) { s.b.AddKeyRing("ring1", s.header.ParentHash, "pk", 5); }, end_of_chain},
      {"1. second key ring naming another",
       [](S& s) {
         s.b.AddKeyRing("ring1", s.header.ParentHash, "pk", 5);
         s.header.PrevHash = "ring0";
       },
       end_of_chain},
      {"1. PrevHash without a key ring", [](S& s) { s.header.PrevHash = "ring0"; },
       Verdict::Plain("LatestKeyRing failed: sql: no rows in result set")},
      {"1. unknown account", [](S& s) { s.header.ParentHash = "nope"; },
       Verdict::Plain("FindAccountByHash failed: sql: no rows in result set")},
      {"1. account lookup store error",
       [](S& s) { s.b.FailLookup("FindAccountByHash", kDiskError); },
       Verdict::Plain("FindAccountByHash failed: disk I/O error")},
      {"1. key ring lookup store error is no start of a chain",
       [](S& s) { s.b.FailLookup("LatestKeyRing", kDiskError); },
       Verdict::Plain("LatestKeyRing failed: disk I/O error")},
      {"3. AuthorHash", [](S& s) { s.header.AuthorHash = "a"; },
       Verdict::Plain("AuthorHash should be empty")},
      {"4. PublicKey", [](S& s) { s.part.PublicKey.clear(); },
       Verdict::Plain("PublicKey shouldn't be empty")},
      {"5. SigPublicKey",
       [](S& s) {
         // SigByPrev is filled as well, which rule 6 would refuse, so rule 5 is shown to come
         // first.
         s.part.SigPublicKey.clear();
         s.part.Auxiliary.SigByPrev = "x";
       },
       Verdict::Plain("SigPublicKey shouldn't be empty")},
      {"6. second key ring naming the first",
       [](S& s) {
         // PrevHash names the latest key ring, so rule 1 is satisfied and the check gets as far as
         // rule 6.
         s.b.AddKeyRing("ring1", s.header.ParentHash, "pk", 5);
         s.header.PrevHash = "ring1";
       },
       Verdict::Plain("SigByPrev verification not supporte yet")},
      {"6. SigByPrev", [](S& s) { s.part.Auxiliary.SigByPrev = "sig"; },
       Verdict::Plain("No signature expected in SigByPrev")},
      {"the signature is not verified", [](S& s) { s.signer = &s.b.Own(); }, Verdict::Pass()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend b;
    // MakeIdentity() leaves the Backend without the identity's records. Only the account is added
    // below, because a key ring already on record would make the event under test a second one.
    TestIdentity newcomer = b.MakeIdentity("newcomer");
    b.AddAccount(newcomer.AccountHash(), b.ServerEvent().Footer.Hash, "newcomer");
    // A copy, because the part inside the identity's event is const and shared, while the rows
    // need one they can change.
    auto part =
        std::make_shared<EventPartAccountKeyRing>(*newcomer.key_ring.As<EventPartAccountKeyRing>());
    EventHeader header;
    header.ParentHash = newcomer.AccountHash();
    S s{b, *part, header, &newcomer};
    c.spoil(s);
    Event ev(part, header);
    b.FinalizeAs(ev, *s.signer);
    ExpectVerdict(Check(ev, c.entry), c.want);
  }
}

// ---- EventPartDevice ----

TEST(DeviceRules, InOrder) {
  using S = RowSetup<EventPartDevice>;
  // Failed lookups are passed on here as they are, without the "FindAccountByHash failed:" prefix
  // that the key ring rules add.
  const RuleCase<EventPartDevice> cases[] = {
      {"valid", [](S&) {}, Verdict::Pass()},
      {"one-letter fields",
       [](S& s) {
         // One letter is the shortest text that passes; rows 4 to 6 cover the empty one for each
         // field.
         s.part.DeviceName = "d";
         s.part.Platform = "p";
         s.part.OSRelease = "o";
       },
       Verdict::Pass()},
      {"1. PrevHash",
       [](S& s) {
         // The empty DeviceName would break rule 4, so the verdict shows that PrevHash is looked
         // at earlier.
         s.header.PrevHash = "p";
         s.part.DeviceName = "";
       },
       Verdict::Plain("Device shouldn't have a PrevHash")},
      {"2. unknown account", [](S& s) { s.header.ParentHash = "nope"; }, kNoRows},
      {"2. store error passed on", [](S& s) { s.b.FailLookup("FindAccountByHash", kDiskError); },
       Verdict::Plain("disk I/O error")},
      {"3. unknown author", [](S& s) { s.SignAs(s.b.MakeIdentity("ghost")); }, kNoRows,
       Entry::WithoutHashAndSignature},
      {"4. DeviceName", [](S& s) { s.part.DeviceName = ""; },
       Verdict::Plain("DeviceName should be more than one character")},
      {"5. Platform", [](S& s) { s.part.Platform = ""; },
       Verdict::Plain("Platform should be more than one character")},
      {"6. OSRelease", [](S& s) { s.part.OSRelease = ""; },
       Verdict::Plain("OSRelease should be more than one character")},
      {"7. AuthPubKey of 31 bytes", [](S& s) { s.part.AuthPubKey = Bytes(31, 'k'); },
       Verdict::Plain("AuthPubKey should be 32 characters")},
      {"7. AuthPubKey of 33 bytes", [](S& s) { s.part.AuthPubKey = Bytes(33, 'k'); },
       Verdict::Plain("AuthPubKey should be 32 characters")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend b;
    auto part = std::make_shared<EventPartDevice>();
    part->DeviceName = "laptop";
    part->Platform = "linux";
    part->OSRelease = "6.1";
    part->AuthPubKey = Bytes(32, 'k');
    EventHeader header;
    // The account has to match the signer: the default signer is the Backend's own identity, so
    // the device belongs to its own account.
    header.ParentHash = b.Own().AccountHash();
    S s{b, *part, header, &b.Own()};
    c.spoil(s);
    Event ev(part, header);
    b.FinalizeAs(ev, *s.signer);
    ExpectVerdict(Check(ev, c.entry), c.want);
  }
}

// The event is consistent in itself, since the peer signs a device for the peer's own account. It
// still fails, because the author's key ring must belong to the account of the Backend's own
// identity; that account, not the ParentHash, is the one named in the error.
TEST(DeviceRules, AuthorOfAnotherAccountFailsIsMyKeyRing) {
  TestBackend b;
  // NewIdentity(), unlike MakeIdentity(), makes the peer known to the Backend, so the signature
  // check passes and the verdict comes from the device rule.
  TestIdentity peer = b.NewIdentity("peer");
  auto part = std::make_shared<EventPartDevice>();
  part->DeviceName = "phone";
  part->Platform = "android";
  part->OSRelease = "14";
  part->AuthPubKey = Bytes(32, 'k');
  Event ev(part);
  ev.Header.ParentHash = peer.AccountHash();
  b.FinalizeAs(ev, peer);
  ExpectVerdict(ev.Verify(),
                Verdict::Plain("KeyRing " + util::HexLower(peer.KeyRingHash()) + " does not have " +
                               util::HexLower(b.Own().AccountHash()) + " as parent account"));
}

// ---- EventPartProfile ----

TEST(ProfileRules, InOrder) {
  using S = RowSetup<EventPartProfile>;
  // An empty Content is allowed while an empty Item is not. The last row shows that a profile,
  // unlike a device, may be signed by a peer, provided the Backend knows that peer.
  const RuleCase<EventPartProfile> cases[] = {
      {"valid", [](S&) {}, Verdict::Pass()},
      {"empty content", [](S& s) { s.part.Content.clear(); }, Verdict::Pass()},
      {"1. PrevHash",
       [](S& s) {
         // Both hashes are set, and the complaint about PrevHash must come first.
         s.header.PrevHash = "p";
         s.header.ParentHash = "q";
       },
       Verdict::Plain("Profiles don't have prev")},
      {"2. ParentHash", [](S& s) { s.header.ParentHash = "q"; },
       Verdict::Plain("Profiles don't have parent")},
      {"3. Item", [](S& s) { s.part.Item.clear(); }, Verdict::Plain("Item should not be empty")},
      {"a peer's profile", [](S& s) { s.SignAs(s.b.NewIdentity("peer")); }, Verdict::Pass()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend b;
    auto part = std::make_shared<EventPartProfile>();
    part->Item = "name";
    part->Content = "Alice";
    // Left without hashes on purpose: a valid profile has neither a predecessor nor a parent.
    EventHeader header;
    S s{b, *part, header, &b.Own()};
    c.spoil(s);
    Event ev(part, header);
    b.FinalizeAs(ev, *s.signer);
    ExpectVerdict(Check(ev, c.entry), c.want);
  }
}

// ---- EventPartPeerKeyRingVerification ----

TEST(PeerKeyRingVerificationRules, InOrder) {
  using S = RowSetup<EventPartPeerKeyRingVerification>;
  const RuleCase<EventPartPeerKeyRingVerification> cases[] = {
      {"valid", [](S&) {}, Verdict::Pass()},
      {"1. PrevHash",
       [](S& s) {
         // ParentHash is wrong too; rule 1 has to answer before rule 2.
         s.header.PrevHash = "p";
         s.header.ParentHash = "q";
       },
       Verdict::Plain("Prev should be empty")},
      {"2. ParentHash", [](S& s) { s.header.ParentHash = "q"; },
       Verdict::Plain("Parent should be empty")},
      {"3. unknown author", [](S& s) { s.SignAs(s.b.MakeIdentity("ghost")); }, kNoRows,
       Entry::WithoutHashAndSignature},
      {"4. unknown key ring verified", [](S& s) { s.part.VerifiedKeyRingHash = "nope"; }, kNoRows},
      {"5. Method", [](S& s) { s.part.Method.clear(); },
       Verdict::Plain("Method should not be empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend b;
    // Registers the peer, so that its key ring is found by rule 4. The row with "nope" replaces
    // that hash by one with no record.
    TestIdentity peer = b.NewIdentity("peer");
    auto part = std::make_shared<EventPartPeerKeyRingVerification>();
    part->VerifiedKeyRingHash = peer.KeyRingHash();
    part->Method = "qr";
    EventHeader header;
    S s{b, *part, header, &b.Own()};
    c.spoil(s);
    Event ev(part, header);
    b.FinalizeAs(ev, *s.signer);
    ExpectVerdict(Check(ev, c.entry), c.want);
  }
}

// ---- EventPartServer, EventPartSecureExchange, EventHeader ----

TEST(ServerRules, InOrder) {
  // Server events have their own row type because only the header varies: the part comes from
  // ConstructServerEvent() and there is no signer to choose.
  struct Case {
    const char* name;
    std::function<void(EventHeader&)> spoil;
    Verdict want;
  };
  const Case cases[] = {
      {"built-in", [](EventHeader&) {}, Verdict::Pass()},
      {"1. PrevHash",
       [](EventHeader& h) {
         // AuthorHash would break rule 3, so this row checks the order as well as rule 1.
         h.PrevHash = "p";
         h.AuthorHash = "a";
       },
       Verdict::Plain("PrevHash should be empty")},
      {"2. ParentHash", [](EventHeader& h) { h.ParentHash = "q"; },
       Verdict::Plain("ParentHash should be empty")},
      {"3. AuthorHash", [](EventHeader& h) { h.AuthorHash = "a"; },
       Verdict::Plain("AuthorHash should be empty")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend b;
    Event ev = ConstructServerEvent("host");
    c.spoil(ev.Header);
    // Finalize() ends the process for a server event, so the hash is set by hand. This must follow
    // the changes to the header, because Verify() compares the hash before it applies the rules.
    ev.Footer.Hash = ev.hash();
    ev.SetBackend(&b);
    ExpectVerdict(ev.Verify(), c.want);
  }
}

// The event is filled in and signed with the own identity, so the hash and signature checks pass
// and the refusal comes from the kind itself.
TEST(SecureExchangeRules, NeverVerifies) {
  TestBackend b;
  auto part = std::make_shared<EventPartSecureExchange>();
  part->Key = "k";
  part->Type = "t";
  part->Blob = "b";
  Event ev(part);
  b.FinalizeOwn(ev);
  ExpectVerdict(ev.Verify(),
                Verdict::Plain("verify() not implemented for EventPartSecureExchange"));
}

// An empty part is enough, because the verify() of this kind looks at neither the part nor the
// event. Finalizing is still needed to get past the checks that Verify() makes first.
TEST(HeaderKind, NeverVerifies) {
  TestBackend b;
  Event ev(std::make_shared<EventHeaderPart>());
  b.FinalizeOwn(ev);
  ExpectVerdict(ev.Verify(), Verdict::Plain("verify() not implemented for EventHeader"));
}

}  // namespace
}  // namespace quor::events::identity_rules
