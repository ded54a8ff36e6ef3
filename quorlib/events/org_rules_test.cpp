// The rule tables of the organisation kinds: each rule in order, with its text, number and
// permanence, verified through the generic verification against the test Backend; and
// their serialized form.

#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/kind_table.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorerr/pub_error.h"
#include "testing/events/membership_test_world.h"

#include <gtest/gtest.h>

namespace quor::events::org_rules {
namespace {

using namespace membership_test;

// ---- EventPartOrg ----

TEST(OrgRules, InOrder) {
  using R = Row<EventPartOrg>;
  // Each row edits an event that is otherwise valid. Where a row breaks two rules at once, the
  // expected verdict is that of the earlier rule, which pins the order of the checks.
  const std::vector<RuleCase<EventPartOrg>> cases = {
      {"valid", [](R&) {}, Verdict::Pass()},
      {"any account may found one", [](R& s) { s.SignAs(s.w.newcomer); }, Verdict::Pass()},
      {"a ParentHash naming nothing is not examined", [](R& s) { s.header.ParentHash = "nope"; },
       Verdict::Pass()},
      {"1. PrevHash",
       [](R& s) {
         // Breaks rules 1 and 3 together: the PrevHash verdict shows that the header is checked
         // before the name.
         s.header.PrevHash = "p";
         s.part.OrgName.clear();
       },
       Verdict::Plain("PrevHash should be empty in EventPartOrg events")},
      {"2. unknown author", [](R& s) { s.SignAs(s.w.b.MakeIdentity("ghost")); }, kNoRows,
       Entry::WithoutHashAndSignature},
      {"2. store error passed on",
       [](R& s) { s.w.b.FailLookup("FindAccountKeyRingByHash", kDiskError); },
       Verdict::Plain("disk I/O error"), Entry::WithoutHashAndSignature},
      {"3. empty name before the parent org",
       [](R& s) {
         s.part.OrgName.clear();
         s.part.ParentOrgHash = "x";
       },
       Verdict::Plain("Org with empty name")},
      {"4. parent org before escrow",
       [](R& s) {
         s.part.ParentOrgHash = "x";
         s.part.EscrowPublicKey = "k";
       },
       Verdict::Plain("parent org is not supported")},
      {"5. escrow", [](R& s) { s.part.EscrowPublicKey = "k"; },
       Verdict::Plain("escrow is not supported")},
  };
  // The starting point of the rows: the name is the only field an organisation needs, and the
  // returned identity signs unless a row picks another with SignAs.
  RunRuleCases<EventPartOrg>(cases, [](World& w, EventPartOrg& p, EventHeader&) -> auto& {
    p.OrgName = "Acme";
    return w.founder;
  });
}

// ---- EventPartOrgMemberEvent ----

TEST(OrgMemberEventRules, InOrder) {
  using R = Row<EventPartOrgMemberEvent>;
  // The founder's own first member event of the organisation without members.
  const auto first = [](R& s) {
    // An empty PrevHash and a subject equal to the author are the two conditions VerifyAuthor
    // needs before it asks whether the author is the creator. Rows call this first and then change
    // the one thing they test.
    s.SignAs(s.w.founder);
    s.header.ParentHash = kEmptyOrg;
    s.header.PrevHash.clear();
    s.part.AccountKeyRingHash = s.w.founder.KeyRingHash();
    s.part.State = "o";
  };
  // The last member event of kOrg is at `dt` ms from this event's server time.
  const auto last_at = [](R& s, int64_t dt) {
    // With `dt` 0 the two server times are equal and the event passes, because VerifyChain refuses
    // only a last time greater than the event's; with `dt` 1 it is refused.
    s.header.PrevHash = "ome-late";
    // The record is added later because its time is counted from the finished event's server time.
    // `dt` is copied, as this call has returned by the time the lambda runs.
    s.after = [&w = s.w, dt](Event& ev) {
      // The record gives the newcomer "b" while the event gives it "m", so rule 3 sees a change of
      // state even if this record already counts at the server time.
      w.b.AddOrgMember("ome-late", kOrg, w.newcomer.AccountHash(), "b",
                       ev.Header.Auxiliary.ServerCreationTime + dt);
    };
  };
  // The number in a row's name is the rule expected to decide: 1 the chain, 2 the author, 3 the
  // subject, 4 the state letter. Rows without a number pass all four.
  const std::vector<RuleCase<EventPartOrgMemberEvent>> cases = {
      {"valid: an admin adds a member", [](R&) {}, Verdict::Pass()},
      {"state o", [](R& s) { s.part.State = "o"; }, Verdict::Pass()},
      {"state a", [](R& s) { s.part.State = "a"; }, Verdict::Pass()},
      {"state b", [](R& s) { s.part.State = "b"; }, Verdict::Pass()},
      {"the owner authors", [](R& s) { s.SignAs(s.w.founder); }, Verdict::Pass()},

      {"1. unknown organisation", [](R& s) { s.header.ParentHash = "nope"; },
       Verdict::Plain("FindOrgByHash failed: sql: no rows in result set")},
      {"1. organisation store error", [](R& s) { s.w.b.FailLookup("FindOrgByHash", kDiskError); },
       Verdict::Plain("FindOrgByHash failed: disk I/O error")},
      {"1. PrevHash not the last member event", [](R& s) { s.header.PrevHash = "ome-admin"; },
       NotEndOfChain()},
      {"1. empty PrevHash while member events exist",
       [](R& s) {
         // This has the look of a founder's first member event: no PrevHash, and the founder
         // writing about itself. But kOrg already has member events, so the chain check refuses
         // it. Were the author checked alone, the shortcut in VerifyAuthor would let a founder set
         // its own state at any time without a permission.
         s.header.PrevHash.clear();
         s.SignAs(s.w.founder);
         s.part.AccountKeyRingHash = s.w.founder.KeyRingHash();
         s.part.State = "a";
       },
       NotEndOfChain()},
      {"1. last member event at the same server time", [&](R& s) { last_at(s, 0); },
       Verdict::Pass()},
      {"1. last member event one ms later", [&](R& s) { last_at(s, 1); },
       Verdict::Plain("Server creation time not increasing")},
      {"1. PrevHash while the organisation has no member event",
       [&](R& s) {
         // The organisation really has no member event, but the PrevHash claims one. VerifyChain
         // accepts a not-found only together with an empty PrevHash, so here the not-found itself
         // comes back, wrapped.
         first(s);
         s.header.PrevHash = "ome-founder";
       },
       Verdict::Plain("LastMemberEvent failed: sql: no rows in result set")},
      {"1. a failure to look is no start of the chain",
       [&](R& s) {
         // PrevHash is empty as it should be, and only the kind of error differs from the passing
         // case: a disk error is not a not-found, so it does not prove that the chain is empty.
         first(s);
         s.w.b.FailLookup("LastMemberEvent", kDiskError);
       },
       Verdict::Plain("LastMemberEvent failed: disk I/O error")},

      // The founder has no member event in kEmptyOrg: without the shortcut this would be
      // "Not A Member".
      {"2. the founder's own first member event", first, Verdict::Pass()},
      {"2. a stranger's forged first member event",
       [&](R& s) {
         // Author and subject change together, so the event is still about its author and lacks
         // only the founding of kEmptyOrg. VerifyAuthor then falls through to the admin
         // permission, which an account without a member event there cannot have.
         first(s);
         s.SignAs(s.w.newcomer);
         s.part.AccountKeyRingHash = s.w.newcomer.KeyRingHash();
       },
       NotAMember()},
      {"2. the founder's first member event about someone else",
       [&](R& s) {
         // With another subject the creator question is not asked at all and the admin permission
         // is needed. The founder has no member event yet, so it must first add itself before it
         // can add others.
         first(s);
         s.part.AccountKeyRingHash = s.w.admin.KeyRingHash();
       },
       NotAMember()},
      {"2. creator key ring store error",
       [&](R& s) {
         // A failure while finding the creator ends the check with that error; it is not read as
         // "not the founder", which would have given Not A Member.
         first(s);
         s.w.b.FailLookup("GetAuthorKeyRing", kDiskError);
       },
       Verdict::Plain("GetAuthorKeyRing failed: disk I/O error")},
      {"2. unknown author", [](R& s) { s.SignAs(s.w.b.MakeIdentity("ghost")); },
       Verdict::Plain("FindAccountKeyRingByHash failed: sql: no rows in result set"),
       Entry::WithoutHashAndSignature},
      {"2. author without account", [](R& s) { s.SignAs(s.w.KeyRingWithoutAccount()); },
       Verdict::Plain("keyRing.GetParent failed: sql: no rows in result set")},
      {"2. a member adds a member", [](R& s) { s.SignAs(s.w.member); }, NotAnAdmin()},
      {"2. a member bans itself",
       [](R& s) {
         // State "b" about oneself lowers the needed permission from admin to member. This is how
         // a member leaves.
         s.SignAs(s.w.member);
         s.part.AccountKeyRingHash = s.w.member.KeyRingHash();
         s.part.State = "b";
       },
       Verdict::Pass()},
      {"2. a member bans another",
       [](R& s) {
         // The same state about another account keeps the admin requirement; both halves of the
         // condition in VerifyAuthor must hold for the lower one.
         s.SignAs(s.w.member);
         s.part.AccountKeyRingHash = s.w.joiner.KeyRingHash();
         s.part.State = "b";
       },
       NotAnAdmin()},
      {"2. an admin bans a member",
       [](R& s) {
         s.part.AccountKeyRingHash = s.w.joiner.KeyRingHash();
         s.part.State = "b";
       },
       Verdict::Pass()},
      {"2. a member makes itself admin",
       [](R& s) {
         // About itself, but not "b", so the admin permission still applies; without that a member
         // could promote itself.
         s.SignAs(s.w.member);
         s.part.AccountKeyRingHash = s.w.member.KeyRingHash();
         s.part.State = "a";
       },
       NotAnAdmin()},
      {"2. a banned account bans itself again",
       [](R& s) {
         // This breaks rule 3 as well, since the account already has "b". Rule 2 answers first: a
         // banned account does not even have the member permission that leaving needs.
         s.SignAs(s.w.gone);
         s.part.AccountKeyRingHash = s.w.gone.KeyRingHash();
         s.part.State = "b";
       },
       NotAMember()},
      {"2. a non-member", [](R& s) { s.SignAs(s.w.newcomer); }, NotAMember()},
      {"2. permission store error is no verdict",
       [](R& s) { s.w.b.FailLookup("OrgMemberEventAtTime", kDiskError); },
       Verdict::Plain("OrgMemberEventAtTime failed: disk I/O error")},

      {"3. unknown subject", [](R& s) { s.part.AccountKeyRingHash = "nope"; },
       Verdict::Plain("FindAccountKeyRingByHash failed: sql: no rows in result set")},
      {"3. subject without account",
       [](R& s) { s.part.AccountKeyRingHash = s.w.KeyRingWithoutAccount().KeyRingHash(); },
       Verdict::Plain("AccountKeyRing.Parent failed: sql: no rows in result set")},
      {"3. the subject already has the state",
       [](R& s) { s.part.AccountKeyRingHash = s.w.joiner.KeyRingHash(); }, MemberAlready()},
      {"3. the banned subject banned again",
       [](R& s) {
         // Same subject and state as in the row where the banned account bans itself, but now the
         // admin is the author. Rule 2 passes and rule 3 gives its own verdict.
         s.part.AccountKeyRingHash = s.w.gone.KeyRingHash();
         s.part.State = "b";
       },
       MemberAlready()},
      {"3. store error is no verdict",
       [&](R& s) {
         first(s);  // passes rule 2 without looking up a member event
         // Rules 2 and 3 report a failure of this lookup with the same text, so a row by the admin
         // would stop at rule 2 and say nothing about rule 3.
         s.w.b.FailLookup("OrgMemberEventAtTime", kDiskError);
       },
       Verdict::Plain("OrgMemberEventAtTime failed: disk I/O error")},
      {"3. another state",
       [](R& s) {
         // The joiner already has "m" in kOrg, as the Member Already row shows. Only the same
         // state is refused, so a change to "a" passes.
         s.part.AccountKeyRingHash = s.w.joiner.KeyRingHash();
         s.part.State = "a";
       },
       Verdict::Pass()},
      {"3. a state only given after the server time does not count",
       [](R& s) {
         s.part.AccountKeyRingHash = s.w.gone.KeyRingHash();
         s.part.State = "m";
         // The state is the very "m" the event asks for, but it starts one millisecond too late to
         // count. The record keeps the hash ome-gone, so it adds no new end to the chain:
         // ome-member must still be the last member event for rule 1 to pass.
         s.after = [&w = s.w](Event& ev) {
           // Replaces ome-gone: "m" from a time after this event's.
           w.b.AddOrgMember("ome-gone", kOrg, w.gone.AccountHash(), "m",
                            ev.Header.Auxiliary.ServerCreationTime + 1);
         };
       },
       Verdict::Pass()},

      {"4. x", [](R& s) { s.part.State = "x"; }, Verdict::Plain("Unknown state: []byte{0x78}")},
      {"4. mm", [](R& s) { s.part.State = "mm"; },
       Verdict::Plain("Unknown state: []byte{0x6d, 0x6d}")},
      {"4. O", [](R& s) { s.part.State = "O"; }, Verdict::Plain("Unknown state: []byte{0x4f}")},
      {"4. empty", [](R& s) { s.part.State.clear(); }, Verdict::Plain("Unknown state: []byte{}")},
  };
  // The starting point is an admin who gives the newcomer "m" at the end of kOrg's chain. The
  // newcomer has no member event in kOrg, so each of the four letters is a change of state for it,
  // and the rows that only swap the letter reach rule 4.
  RunRuleCases<EventPartOrgMemberEvent>(
      cases, [](World& w, EventPartOrgMemberEvent& p, EventHeader& h) -> auto& {
        h.ParentHash = kOrg;
        // This must name the last member event of kOrg; an earlier one, such as ome-admin, ends in
        // Not End of Chain.
        h.PrevHash = "ome-member";
        p.AccountKeyRingHash = w.newcomer.KeyRingHash();
        p.State = "m";
        return w.admin;
      });
}

// The first member events of a new organisation, made as the application makes them: the
// founder's passes; the same event by anyone else is refused.
TEST(OrgMemberEventRules, OnlyTheFounderClaimsANewOrganisation) {
  World w;
  auto org_part = std::make_shared<EventPartOrg>();
  org_part->OrgName = "New";
  Event org(org_part);
  w.b.FinalizeAs(org, w.founder);
  ASSERT_TRUE(org.Verify());
  // The organisation has to be stored under its final hash before a claim can be verified, since
  // each rule but the last looks it up by ParentHash. The author hash stored with it is what later
  // tells the founder from other claimants.
  w.b.AddOrg(org.Footer.Hash, w.b.ServerEvent().Footer.Hash, org.Header.AuthorHash);

  // No claim is stored in the backend, so each claimant meets an organisation without members and
  // the outcome does not depend on the order. The admin of another organisation is included: its
  // rights there count for nothing here.
  const TestIdentity* const claimants[] = {&w.newcomer, &w.admin, &w.founder};
  for (const TestIdentity* who : claimants) {
    SCOPED_TRACE(who->username);
    auto part = std::make_shared<EventPartOrgMemberEvent>();
    part->AccountKeyRingHash = who->KeyRingHash();
    part->State = "o";
    // PrevHash stays empty, which makes this a claim to the first member event.
    Event ev(part);
    ev.Header.ParentHash = org.Footer.Hash;
    w.b.FinalizeAs(ev, *who);
    quor::testing::ExpectVerdict(ev.Verify(), who == &w.founder ? Verdict::Pass() : NotAMember());
  }
}

// ---- EventPartOrgJoinRequest ----

TEST(OrgJoinRequestRules, InOrder) {
  using R = Row<EventPartOrgJoinRequest>;
  // Lookup errors are expected bare here, while the member event rules put the name of the lookup
  // in front of them; only the member event lookup is wrapped in both.
  const std::vector<RuleCase<EventPartOrgJoinRequest>> cases = {
      {"valid", [](R&) {}, Verdict::Pass()},
      {"1. PrevHash",
       [](R& s) {
         // The unknown organisation would fail rule 2, so this verdict shows that PrevHash is
         // checked before anything is looked up.
         s.header.PrevHash = "p";
         s.header.ParentHash = "nope";
       },
       Verdict::Plain("Prev should be empty")},
      {"2. unknown organisation", [](R& s) { s.header.ParentHash = "nope"; }, kNoRows},
      {"2. unknown author", [](R& s) { s.SignAs(s.w.b.MakeIdentity("ghost")); }, kNoRows,
       Entry::WithoutHashAndSignature},
      {"2. author without account", [](R& s) { s.SignAs(s.w.KeyRingWithoutAccount()); }, kNoRows},
      {"2. a member", [](R& s) { s.SignAs(s.w.member); }, MemberAlready()},
      {"2. a banned account", [](R& s) { s.SignAs(s.w.gone); }, MemberAlready()},
      {"2. a member event after the server time does not count",
       [](R& s) {
         // The request is judged as of its own server time, so a membership that begins one
         // millisecond later does not turn it into Member Already.
         s.after = [&w = s.w](Event& ev) {
           w.b.AddOrgMember("ome-later", kOrg, w.newcomer.AccountHash(), "m",
                            ev.Header.Auxiliary.ServerCreationTime + 1);
         };
       },
       Verdict::Pass()},
      {"2. store error is no verdict",
       [](R& s) { s.w.b.FailLookup("OrgMemberEventAtTime", kDiskError); },
       Verdict::Plain("OrgMemberEventAtTime failed: disk I/O error")},
  };
  // The newcomer is the default author because it has no member event in kOrg; the other accounts
  // of that organisation, banned ones included, would be refused.
  RunRuleCases<EventPartOrgJoinRequest>(
      cases, [](World& w, EventPartOrgJoinRequest&, EventHeader& h) -> auto& {
        h.ParentHash = kOrg;
        return w.newcomer;
      });
}

// ---- EventPartAutoAddToChannel ----

TEST(AutoAddToChannelRules, InOrder) {
  using R = Row<EventPartAutoAddToChannel>;
  // Here a banned account is told it is no admin, and only an account without a member event that
  // it is no member. In the member event rules the banned account gets Not A Member instead,
  // because leaving asks for the member permission and not for admin.
  const std::vector<RuleCase<EventPartAutoAddToChannel>> cases = {
      {"valid: an admin", [](R&) {}, Verdict::Pass()},
      {"the owner", [](R& s) { s.SignAs(s.w.founder); }, Verdict::Pass()},
      {"an empty list", [](R& s) { s.part.ChannelHashIDs.clear(); }, Verdict::Pass()},
      {"channels are not looked up", [](R& s) { s.part.ChannelHashIDs = {"nope"}; },
       Verdict::Pass()},
      {"1. unknown organisation", [](R& s) { s.header.ParentHash = "nope"; },
       Verdict::Plain("FindOrgByHash failed: sql: no rows in result set")},
      {"1. unknown author", [](R& s) { s.SignAs(s.w.b.MakeIdentity("ghost")); },
       Verdict::Plain("FindAccountKeyRingByHash failed: sql: no rows in result set"),
       Entry::WithoutHashAndSignature},
      {"1. author without account", [](R& s) { s.SignAs(s.w.KeyRingWithoutAccount()); },
       Verdict::Plain("keyRing.GetParent failed: sql: no rows in result set")},
      {"1. a member", [](R& s) { s.SignAs(s.w.member); }, NotAnAdmin()},
      {"1. a banned account", [](R& s) { s.SignAs(s.w.gone); }, NotAnAdmin()},
      {"1. a non-member", [](R& s) { s.SignAs(s.w.newcomer); }, NotAMember()},
      {"1. store error is no verdict",
       [](R& s) { s.w.b.FailLookup("OrgMemberEventAtTime", kDiskError); },
       Verdict::Plain("OrgMemberEventAtTime failed: disk I/O error")},
  };
  RunRuleCases<EventPartAutoAddToChannel>(
      cases, [](World& w, EventPartAutoAddToChannel& p, EventHeader& h) -> auto& {
        h.ParentHash = kOrg;
        p.ChannelHashIDs = {kChannel, kEmptyChannel};
        return w.admin;
      });
}

// ---- serialized form ----

std::vector<Event> OneOfEachOrgKind() {
  using namespace std::string_literals;
  // The values are chosen to strain the encoding, not to be valid: a parent organisation and an
  // escrow key would be refused by verify, which these events never go through.
  std::vector<std::shared_ptr<const EventPartMain>> parts;
  {
    auto p = std::make_shared<EventPartOrg>();
    p->OrgName = "Acme \xc3\xa9";
    // The `s` suffix keeps all 7 bytes; as a plain literal the value would end at the embedded
    // null and be just "par".
    p->ParentOrgHash = "par\0ent"s;
    p->EscrowPublicKey = Bytes(32, '\x01');
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartOrgMemberEvent>();
    p->AccountKeyRingHash = Bytes(32, '\x02');
    p->State = "o";
    parts.push_back(p);
  }
  parts.push_back(std::make_shared<EventPartOrgJoinRequest>());
  {
    auto p = std::make_shared<EventPartAutoAddToChannel>();
    // An empty id and an id of one null byte come back intact only if items are delimited by
    // length and not by a terminator.
    p->ChannelHashIDs = {Bytes(32, '\x03'), ""s, "\0"s};
    parts.push_back(p);
  }
  std::vector<Event> out;
  for (auto& p : parts) {
    EventHeader h;
    // Filled for all kinds, although some of them require an empty PrevHash when verified, so that
    // a lost or swapped header field shows up.
    h.PrevHash = Bytes(32, '\x04');
    h.ParentHash = Bytes(32, '\x05');
    // The value does not fit in 32 bits, so a shortened time would not survive the round trip. The
    // server time differs from it by 123, so mixing up the two would show as well.
    h.ClientCreationTime = 1700000000000ull;
    h.AuthorHash = Bytes(32, '\x06');
    h.Auxiliary = {"hint", 1700000000123ull};
    out.emplace_back(p, h, EventFooter{Bytes(64, '\x07'), Bytes(32, '\x08')});
  }
  return out;
}

TEST(OrgKinds, SerializeParseSerializeToTheSameBytes) {
  for (const Event& ev : OneOfEachOrgKind()) {
    SCOPED_TRACE(std::string(ev.EventType()));
    const Bytes bytes = ev.Serialize();
    // Parsing gets by with a null second argument, as nothing here verifies the event.
    auto back = DeserializeEvent(bytes, nullptr);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->EventType(), ev.EventType());
    EXPECT_EQ(back->Header, ev.Header);
    EXPECT_EQ(back->Footer, ev.Footer);
    EXPECT_EQ(back->MainPart->partsAsByteArrays(), ev.MainPart->partsAsByteArrays());
    EXPECT_TRUE(back->MainPart->auxiliaryAsByteArrays().empty());
    // The bytes are compared as well as the fields, because hashes and signatures over an event
    // are only stable if writing it again gives the same bytes.
    EXPECT_EQ(back->Serialize(), bytes);
  }
}

// The round trip above would still succeed if the writer and the parser swapped two fields in
// step. These literal lists catch that, since the position of a part is its only label.
TEST(OrgKinds, MainPartsInOrder) {
  auto org = std::make_shared<EventPartOrg>();
  org->OrgName = "n";
  org->ParentOrgHash = "p";
  org->EscrowPublicKey = "e";
  EXPECT_EQ(org->partsAsByteArrays(), (std::vector<Bytes>{"n", "p", "e"}));
  auto member = std::make_shared<EventPartOrgMemberEvent>();
  member->AccountKeyRingHash = "k";
  member->State = "m";
  EXPECT_EQ(member->partsAsByteArrays(), (std::vector<Bytes>{"k", "m"}));
  EXPECT_TRUE(EventPartOrgJoinRequest().partsAsByteArrays().empty());
  auto add = std::make_shared<EventPartAutoAddToChannel>();
  add->ChannelHashIDs = {"c1", "c2"};
  // The ids follow their count, written as four bytes with the highest first, so 2 is 0 0 0 2. The
  // length 4 is given explicitly because the literal starts with a null byte.
  EXPECT_EQ(add->partsAsByteArrays(), (std::vector<Bytes>{Bytes("\0\0\0\2", 4), "c1", "c2"}));
}

TEST(OrgKinds, ParsingReadsTheFieldsAndIgnoresExtraParts) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::vector<Bytes> main;
    std::vector<Bytes> want;  // the main parts of the parsed record
  };
  // What the reader does not consume is dropped, so writing the parsed record gives `want` and not
  // the input. For example, the count 0 0 0 1 9 is read as 1 from its first four bytes and written
  // back as 0 0 0 1, followed by one item.
  const Case cases[] = {
      {"org with an extra part", kinds::EventPartOrg, {"n", "", "", "extra"}, {"n", "", ""}},
      {"member event", kinds::EventPartOrgMemberEvent, {"k", "b"}, {"k", "b"}},
      {"join request ignores its parts", kinds::EventPartOrgJoinRequest, {"x", "y"}, {}},
      {"auto-add with count 0",
       kinds::EventPartAutoAddToChannel,
       {Bytes(4, '\0')},
       {Bytes(4, '\0')}},
      {"auto-add count of 5 bytes reads the first 4",
       kinds::EventPartAutoAddToChannel,
       {Bytes("\0\0\0\1\x09", 5), "c"},
       {Bytes("\0\0\0\1", 4), "c"}},
      {"auto-add with fewer items than parts",
       kinds::EventPartAutoAddToChannel,
       {Bytes("\0\0\0\1", 4), "c1", "c2"},
       {Bytes("\0\0\0\1", 4), "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = DeserializeEvent(SerializedWith(c.kind, c.main), nullptr);
    ASSERT_TRUE(ev) << ev.error().Text();
    EXPECT_EQ(ev->EventType(), c.kind);
    EXPECT_EQ(ev->MainPart->partsAsByteArrays(), c.want);
  }
}

TEST(OrgKinds, MalformedMainParts) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::vector<Bytes> main;
  };
  // Empty fields must still be present as parts: an organisation with just {"n", ""} is one short.
  // A count is checked against the items that really follow, so 3 with two items fails, and so
  // does 2^32-1 with one. The join request has no row because it accepts any list.
  const Case cases[] = {
      {"org: 2 parts", kinds::EventPartOrg, {"n", ""}},
      {"org: no parts", kinds::EventPartOrg, {}},
      {"member event: 1 part", kinds::EventPartOrgMemberEvent, {"k"}},
      {"auto-add: no parts", kinds::EventPartAutoAddToChannel, {}},
      {"auto-add: count of 3 bytes", kinds::EventPartAutoAddToChannel, {Bytes(3, '\0')}},
      {"auto-add: count 3, 2 items",
       kinds::EventPartAutoAddToChannel,
       {Bytes("\0\0\0\3", 4), "c1", "c2"}},
      {"auto-add: count 2^32-1",
       kinds::EventPartAutoAddToChannel,
       {Bytes("\xff\xff\xff\xff", 4), "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = DeserializeEvent(SerializedWith(c.kind, c.main), nullptr);
    ASSERT_FALSE(ev);
    // Each of these shapes gives the same error, so a caller cannot tell from it which field ran
    // short.
    EXPECT_EQ(ev.error(), ErrDeserializerPaniced);
  }
}

TEST(OrgKinds, InTheKindTable) {
  for (auto name : {kinds::EventPartOrg, kinds::EventPartOrgMemberEvent,
                    kinds::EventPartOrgJoinRequest, kinds::EventPartAutoAddToChannel}) {
    // A kind without an entry would give a null function here, and the streamed name tells which
    // one it was.
    EXPECT_NE(FindEventPartNewFunc(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace quor::events::org_rules
