// The rule tables of the session key kinds: each rule in order, with its text, number and
// permanence, verified through the generic verification against the test Backend.

#include "quorlib/events/kind_names.h"
#include "quorlib/events/serialize.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/util/idtext.h"
#include "testing/channel_world.h"

#include <gtest/gtest.h>

namespace quor::events::session_key_rules {
namespace {

using quor::testing::ChannelWorld;
using quor::testing::Entry;
using quor::testing::RuleCase;
using quor::testing::RunRow;
using quor::testing::Verdict;

// An ordinary failure that is not a missing row. Cases inject it with FailLookup to show that a
// failed lookup comes out with its own text and is not turned into a verdict such as "not a
// member".
const Error kDiskError = Error::New("disk I/O error");
// Lookup errors are returned unchanged, so this one text serves an unknown channel, session key,
// author and recipient alike.
const Verdict kNoRows = Verdict::Plain("sql: no rows in result set");
// The shared public errors live in another file: read them when a test runs, not at start-up.
Verdict EndOfChain() { return Verdict::Pub(quorerr::ErrNotEndOfChain); }
Verdict NotAMember() { return Verdict::Pub(quorerr::ErrNotAMember); }
// In the tables below, rows added at kThen count at the event's server time, while rows at kFuture
// come after it.
constexpr uint64_t kThen = ChannelWorld::kThen;
constexpr uint64_t kFuture = ChannelWorld::kFuture;

// ---- EventPartChannelSessionKey ----

TEST(SessionKeyRules, InOrder) {
  using S = quor::testing::RowSetup<EventPartChannelSessionKey>;
  // The digit that opens a case name is the rule's place in the order of verify. A case changes
  // only what its lambda touches in the valid event built in the loop, so the verdict can be
  // traced to that change.
  const RuleCase<EventPartChannelSessionKey> cases[] = {
      {"first key of the channel", [](S&) {}, Verdict::Pass()},
      {"rotation after the latest key", [](S& s) { s.header.PrevHash = ChannelWorld::kKey; },
       Verdict::Pass()},
      {"a channel member may rotate", [](S& s) { s.SignAs(s.w.peer); }, Verdict::Pass()},
      {"LastMsgCategories and LastMsgPerCategory are not verified",
       [](S& s) {
         // Neither 7 nor 9 is a category that the field can list, and one byte is no multiple of
         // the 32-byte hashes; the event passes all the same.
         s.part.LastMsgCategories = "7, 9";
         s.part.LastMsgPerCategory = "x";
       },
       Verdict::Pass()},
      {"1. empty PrevHash passes although the channel has keys",
       [](S& s) { s.w.b.AddSessionKey("key2", ChannelWorld::kChannel, "ring", kThen); },
       Verdict::Pass()},
      {"1. PrevHash naming a key that is no longer the latest",
       [](S& s) {
         // The new row becomes the latest key. kKey still exists and belongs to this channel, but
         // it may no longer be named as predecessor.
         s.w.b.AddSessionKey("key2", ChannelWorld::kChannel, "ring", kThen);
         s.header.PrevHash = ChannelWorld::kKey;
       },
       EndOfChain()},
      {"1. a later key counts whatever its server time",
       [](S& s) {
         // key2 lies after the event's server time and still displaces kKey: rule 1 has no time
         // bound, unlike the membership rules 3 and 4.
         s.w.b.AddSessionKey("key2", ChannelWorld::kChannel, "ring", kFuture);
         s.header.PrevHash = ChannelWorld::kKey;
       },
       EndOfChain()},
      {"1. PrevHash in a channel without keys",
       [](S& s) {
         // chan2 is a known channel, so the missing row is its latest key. The result is therefore
         // the lookup error and not end of chain, although kKey exists elsewhere.
         s.w.b.AddChannel("chan2", ChannelWorld::kOrg, s.w.b.Own().KeyRingHash());
         s.header.ParentHash = "chan2";
         s.header.PrevHash = ChannelWorld::kKey;
       },
       kNoRows},
      {"1. PrevHash in an unknown channel",
       [](S& s) {
         // With PrevHash set, the latest-key lookup of rule 1 already fails. The unknown-channel
         // case of rule 2 leaves PrevHash empty to get past this point.
         s.header.ParentHash = "nope";
         s.header.PrevHash = ChannelWorld::kKey;
       },
       kNoRows},
      {"1. store error of the latest key",
       [](S& s) {
         // An empty PrevHash satisfies rule 1 on its own, so a valid one is needed here for the
         // failing latest-key lookup to matter.
         s.header.PrevHash = ChannelWorld::kKey;
         s.w.b.FailLookup("LatestSessionKey", kDiskError);
       },
       Verdict::Plain("disk I/O error")},
      {"2. unknown channel", [](S& s) { s.header.ParentHash = "nope"; }, kNoRows},
      {"2. store error of the channel",
       [](S& s) { s.w.b.FailLookup("FindChannelByHash", kDiskError); },
       Verdict::Plain("disk I/O error")},
      {"3. unknown author", [](S& s) { s.SignAsGhost(); }, kNoRows, Entry::WithoutHashAndSignature},
      {"3. author not in the channel", [](S& s) { s.SignAs(s.w.stranger); }, NotAMember()},
      {"3. author banned from the channel",
       [](S& s) {
         s.w.b.AddChannelMember("cm-peer-b", ChannelWorld::kChannel, s.w.peer.AccountHash(), "b",
                                kThen);
         // The ban is now also the channel's newest member event. Naming it keeps rule 5
         // satisfied, so the membership of the author is the one thing wrong.
         s.part.LastChannelMemberEvent = "cm-peer-b";
         s.SignAs(s.w.peer);
       },
       NotAMember()},
      {"3. author removed from the organisation",
       [](S& s) {
         // A "b" row in the organisation alone ends the membership, although the peer's channel
         // row is untouched. LastOrgMemberEvent is moved to that row so that rule 4 would still
         // hold.
         s.w.b.AddOrgMember("om-peer-b", ChannelWorld::kOrg, s.w.peer.AccountHash(), "b", kThen);
         s.part.LastOrgMemberEvent = "om-peer-b";
         s.SignAs(s.w.peer);
       },
       NotAMember()},
      {"3. store error of the membership",
       [](S& s) { s.w.b.FailLookup("ChannelMemberEventAtTime", kDiskError); },
       Verdict::Plain("ChannelMemberEventAtTime failed: disk I/O error")},
      {"4. LastOrgMemberEvent not the last",
       [](S& s) { s.part.LastOrgMemberEvent = ChannelWorld::kOwnOrgMember; }, EndOfChain()},
      {"4. an organisation member event after the server time does not count",
       [](S& s) { s.w.b.AddOrgMember("om-late", ChannelWorld::kOrg, "someone", "m", kFuture); },
       Verdict::Pass()},
      {"4. store error of the last organisation member event",
       [](S& s) { s.w.b.FailLookup("LastOrgMemberEventAtTime", kDiskError); },
       Verdict::Plain("AccountStateAtTime failed: disk I/O error")},
      {"5. LastChannelMemberEvent not the newest",
       [](S& s) { s.part.LastChannelMemberEvent = ChannelWorld::kOwnChannelMember; }, EndOfChain()},
      {"5. a member who joined after the key was made, whatever the server time",
       [](S& s) {
         // The row is dated after the server time and still counts as the newest channel member
         // event, which makes the part's reference stale. An organisation row with the same date
         // is ignored by rule 4.
         s.w.b.AddChannelMember("cm-new", ChannelWorld::kChannel, s.w.stranger.AccountHash(), "m",
                                kFuture);
       },
       EndOfChain()},
      {"5. store error of the newest channel member event",
       [](S& s) { s.w.b.FailLookup("LastMemberEvent", kDiskError); },
       Verdict::Plain("disk I/O error")},
      {"6. KeyHash of 32 bytes", [](S& s) { s.part.KeyHash = Bytes(32, 'k'); },
       Verdict::Plain("Wrong keyHash size, expecting 43, found 32")},
      {"6. KeyHash of 44 bytes", [](S& s) { s.part.KeyHash = Bytes(44, 'k'); },
       Verdict::Plain("Wrong keyHash size, expecting 43, found 44")},
      {"6. empty KeyHash", [](S& s) { s.part.KeyHash.clear(); },
       Verdict::Plain("Wrong keyHash size, expecting 43, found 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps added rows and injected failures from reaching the next
    // case.
    ChannelWorld w;
    auto part = std::make_shared<EventPartChannelSessionKey>();
    // The stranger's event is the organisation's last, but the stranger has no channel member
    // event, so the channel's newest is the peer's. The cases for rules 4 and 5 swap in the own
    // account's events, which exist but are not the last.
    part->LastOrgMemberEvent = ChannelWorld::kStrangerOrgMember;
    part->LastChannelMemberEvent = ChannelWorld::kPeerChannelMember;
    part->KeyHash = Bytes(EventPartChannelSessionKey::kKeyHashSize, 'k');
    part->IntegrationPublicKey = Bytes(32, 'p');
    part->IntegrationSecret = Bytes(72, 's');
    EventHeader header;
    // PrevHash stays empty, so rule 1 holds until a case sets it.
    header.ParentHash = ChannelWorld::kChannel;
    // The unknown-author case enters after the hash and signature checks: Verify looks up the
    // author's key ring for the signature first and would stop there, before rule 3.
    RunRow(w, c, part, header);
  }
}

// ---- EventPartChannelSessionKeyShare ----

TEST(SessionKeyShareRules, InOrder) {
  using S = quor::testing::RowSetup<EventPartChannelSessionKeyShare>;
  // A banned recipient gets an error of its own, whereas a banned author in the table above is
  // simply not a member.
  const Verdict banned = Verdict::Pub(quorerr::ErrMemberBanned);
  // 4.1 is the recipient's lookup and 4.4 the membership check in VerifyRecipient. The own account
  // made the key and is the default author, so rule 3 passes without a membership check unless a
  // case signs as someone else.
  const RuleCase<EventPartChannelSessionKeyShare> cases[] = {
      {"the key's author shares it with a member", [](S&) {}, Verdict::Pass()},
      {"the key's author shares it with itself",
       [](S& s) { s.part.RecipientKeyringHash = s.w.b.Own().KeyRingHash(); }, Verdict::Pass()},
      {"1. PrevHash",
       [](S& s) {
         // The parent is wrong as well; getting the PrevHash text shows that rule 1 is checked
         // before the session key is looked up.
         s.header.PrevHash = "p";
         s.header.ParentHash = "nope";
       },
       Verdict::Plain("PrevHash should be empty in EventPartChannelSessionKeyShare events")},
      {"2. unknown session key", [](S& s) { s.header.ParentHash = "nope"; }, kNoRows},
      {"2. store error of the session key",
       [](S& s) { s.w.b.FailLookup("FindChannelSessionKeyByHash", kDiskError); },
       Verdict::Plain("disk I/O error")},
      {"3. unknown author", [](S& s) { s.SignAsGhost(); }, kNoRows, Entry::WithoutHashAndSignature},
      {"3. the key's author needs no membership",
       [](S& s) {
         // VerifyShareAuthor returns as soon as the author is the key's maker, so even a ban of
         // that author has no effect. The recipient is still the peer, whose membership holds.
         s.w.b.AddChannelMember("cm-own-b", ChannelWorld::kChannel, s.w.b.Own().AccountHash(), "b",
                                kThen);
       },
       Verdict::Pass()},
      {"3. another member shares the key with the own account",
       [](S& s) {
         // The peer did not make the key, so its membership is what lets it through. The recipient
         // has to change too, because a share that the peer writes must be for the own account.
         s.SignAs(s.w.peer);
         s.part.RecipientKeyringHash = s.w.b.Own().KeyRingHash();
       },
       Verdict::Pass()},
      {"3. a non-member shares the key",
       [](S& s) {
         // The recipient is the own account, which rule 4 would accept; the refusal can come only
         // from the author's missing membership.
         s.SignAs(s.w.stranger);
         s.part.RecipientKeyringHash = s.w.b.Own().KeyRingHash();
       },
       NotAMember()},
      {"3. store error of the key's author",
       [](S& s) { s.w.b.FailLookup("GetAuthorKeyRing", kDiskError); },
       Verdict::Plain("disk I/O error")},
      {"4.1 unknown recipient", [](S& s) { s.part.RecipientKeyringHash = "nope"; }, kNoRows},
      {"4.4 recipient without a channel member event",
       [](S& s) { s.part.RecipientKeyringHash = s.w.stranger.KeyRingHash(); }, NotAMember()},
      {"4.4 recipient only joins after the server time",
       [](S& s) {
         // The row exists but is later than the server time, so the lookup finds no event in force
         // and the result equals that of having no row.
         s.w.b.AddChannelMember("cm-stranger", ChannelWorld::kChannel, s.w.stranger.AccountHash(),
                                "m", kFuture);
         s.part.RecipientKeyringHash = s.w.stranger.KeyRingHash();
       },
       NotAMember()},
      {"4.4 recipient banned from the channel",
       [](S& s) {
         s.w.b.AddChannelMember("cm-peer-b", ChannelWorld::kChannel, s.w.peer.AccountHash(), "b",
                                kThen);
       },
       banned},
      {"4.4 recipient banned only after the server time",
       [](S& s) {
         // The same ban as in the case before, dated after the server time: the earlier membership
         // is still in force, so a later ban does not undo the share.
         s.w.b.AddChannelMember("cm-peer-b", ChannelWorld::kChannel, s.w.peer.AccountHash(), "b",
                                kFuture);
       },
       Verdict::Pass()},
      {"4.4 an admin recipient",
       [](S& s) {
         // Only the state "b" is refused, so "a" passes just as "m" does.
         s.w.b.AddChannelMember("cm-peer-a", ChannelWorld::kChannel, s.w.peer.AccountHash(), "a",
                                kThen);
       },
       Verdict::Pass()},
      {"4.4 store error of the recipient's membership",
       [](S& s) { s.w.b.FailLookup("ChannelMemberEventAtTime", kDiskError); },
       Verdict::Plain("ChannelMemberEventAtTime failed: disk I/O error")},
      {"4. before 5.",
       [](S& s) {
         // Two rules are broken at once, the ban and the empty content. The ban has to win, which
         // fixes the order of the last two checks.
         s.w.b.AddChannelMember("cm-peer-b", ChannelWorld::kChannel, s.w.peer.AccountHash(), "b",
                                kThen);
         s.part.Content.clear();
       },
       banned},
      {"5. empty content", [](S& s) { s.part.Content.clear(); },
       Verdict::Plain("Got a session key share with no content")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelWorld w;
    auto part = std::make_shared<EventPartChannelSessionKeyShare>();
    // The default share goes from the own account, which made the key, to the peer, a channel
    // member. The content is filler, since verify asks only whether it is empty.
    part->RecipientKeyringHash = w.peer.KeyRingHash();
    part->Content = Bytes(72, 'c');
    EventHeader header;
    // The parent is the session key and not the channel; verify reaches the channel through the
    // key.
    header.ParentHash = ChannelWorld::kKey;
    RunRow(w, c, part, header);
  }
}

// On a device, a share between two other accounts is refused with the author key ring's
// IsMyKeyRing error (its text names that key ring and the own account, made per world).
TEST(SessionKeyShareRules, ShareBetweenTwoOtherAccountsIsRefusedOnADevice) {
  ChannelWorld w;
  // Without this row the stranger would fail rule 3 as a non-member, and the device check in rule
  // 4 would never be reached.
  w.b.AddChannelMember("cm-stranger", ChannelWorld::kChannel, w.stranger.AccountHash(), "m", kThen);
  auto part = std::make_shared<EventPartChannelSessionKeyShare>();
  part->RecipientKeyringHash = w.peer.KeyRingHash();
  part->Content = Bytes(72, 'c');
  Event ev(part);
  ev.Header.ParentHash = ChannelWorld::kKey;
  w.b.FinalizeAs(ev, w.stranger);
  // The peer's key ring is not the own account's, so the author is asked next. The stranger's is
  // not either, and that second error is the one returned.
  quor::testing::ExpectVerdict(
      ev.Verify(),
      Verdict::Plain("KeyRing " + util::HexLower(w.stranger.KeyRingHash()) + " does not have " +
                     util::HexLower(w.b.Own().AccountHash()) + " as parent account"));
}

// ---- parsing ----

TEST(SessionKeyParts, RoundTripAndTooFewParts) {
  // Each field gets a different value, so two fields swapped between writing and reading would
  // show. One-byte hashes are enough because parsing does not check lengths.
  auto key = std::make_shared<EventPartChannelSessionKey>();
  key->LastOrgMemberEvent = "o";
  key->LastChannelMemberEvent = "c";
  key->LastMsgCategories = "1, 2";
  // Two listed categories, "1, 2", go with two 32-byte hashes, 64 bytes in all.
  key->LastMsgPerCategory = Bytes(64, 'm');
  key->KeyHash = Bytes(43, 'k');
  key->IntegrationPublicKey = Bytes(32, 'p');
  key->IntegrationSecret = Bytes(72, 's');
  auto share = std::make_shared<EventPartChannelSessionKeyShare>();
  share->RecipientKeyringHash = "r";
  share->Content = "c";
  const std::shared_ptr<const EventPartMain> parts[] = {key, share};
  for (const auto& p : parts) {
    SCOPED_TRACE(std::string(p->eventType()));
    Event ev(p);
    ev.Header.ParentHash = "parent";
    auto back = DeserializeEvent(ev.Serialize(), nullptr);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->EventType(), p->eventType());
    EXPECT_EQ(back->MainPart->partsAsByteArrays(), p->partsAsByteArrays());
    // Comparing the whole serialized form covers the header and footer as well as the main part.
    EXPECT_EQ(back->Serialize(), ev.Serialize());

    // One main part fewer is malformed.
    std::vector<Bytes> fields = p->partsAsByteArrays();
    // This leaves 6 of the 7 key fields, or 1 of the 2 share fields. It must happen before the
    // views are made, because they point into this vector.
    fields.pop_back();
    std::vector<BytesView> views(fields.begin(), fields.end());
    auto parse = p->eventType() == kinds::EventPartChannelSessionKey
                     ? newEventPartChannelSessionKey
                     : newEventPartChannelSessionKeyShare;
    auto short_parse = parse(views);
    ASSERT_FALSE(short_parse);
    EXPECT_TRUE(short_parse.error() == ErrDeserializerPaniced);
  }
}

}  // namespace
}  // namespace quor::events::session_key_rules
