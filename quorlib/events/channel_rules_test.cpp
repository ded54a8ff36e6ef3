// The rule tables of the channel kinds: each rule in order, with its text, number and
// permanence, verified through the generic verification against the test Backend; and
// their serialized form.

#include "quorlib/events/channel.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/kind_table.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/util/idtext.h"
#include "testing/events/membership_test_world.h"

#include <gtest/gtest.h>

namespace quor::events::channel_rules {
namespace {

using namespace membership_test;

// ---- EventPartChannel ----

TEST(ChannelRules, InOrder) {
  using R = Row<EventPartChannel>;
  // Each row changes a passing baseline, built by the lambda given to RunRuleCases, and names the
  // verdict it expects. The error text shows which rule answered, so a row has to leave the
  // earlier rules satisfied unless it tests their order.
  const std::vector<RuleCase<EventPartChannel>> cases = {
      {"valid: a member creates a channel", [](R&) {}, Verdict::Pass()},
      {"the owner", [](R& s) { s.SignAs(s.w.founder); }, Verdict::Pass()},
      {"1. PrevHash",
       [](R& s) {
         // Two rules are broken at once: the unknown organisation alone would give "FindOrgByHash
         // failed", so getting the PrevHash text proves that PrevHash is checked first.
         s.header.PrevHash = "p";
         s.header.ParentHash = "nope";
       },
       Verdict::Plain("PrevHash should be empty in EventPartChannel events")},
      {"2. unknown organisation", [](R& s) { s.header.ParentHash = "nope"; },
       Verdict::Plain("FindOrgByHash failed: sql: no rows in result set")},
      {"2. unknown author", [](R& s) { s.SignAs(s.w.b.MakeIdentity("ghost")); },
       Verdict::Plain("FindAccountKeyRingByHash failed: sql: no rows in result set"),
       Entry::WithoutHashAndSignature},
      {"2. author without account", [](R& s) { s.SignAs(s.w.KeyRingWithoutAccount()); },
       Verdict::Plain("keyRing.GetParent failed: sql: no rows in result set")},
      {"2. a banned author before the parent channel",
       [](R& s) {
         // The author is banned and the parent channel is unsupported as well; the membership
         // verdict has to win because rule 2 runs before rule 3.
         s.SignAs(s.w.gone);
         s.part.ParentChannelHash = kChannel;
       },
       NotAMember()},
      {"2. a non-member", [](R& s) { s.SignAs(s.w.newcomer); }, NotAMember()},
      {"2. store error is no verdict",
       [](R& s) { s.w.b.FailLookup("OrgMemberEventAtTime", kDiskError); },
       Verdict::Plain("OrgMemberEventAtTime failed: disk I/O error")},
      {"3. parent channel", [](R& s) { s.part.ParentChannelHash = kChannel; },
       Verdict::Plain("Parent Channels not supported yet")},
  };
  RunRuleCases<EventPartChannel>(cases, [](World& w, EventPartChannel&, EventHeader& h) -> auto& {
    // The baseline leaves PrevHash and ParentChannelHash empty. The returned identity is the
    // default author, which a row replaces with SignAs; the auto& return type hands back the
    // world's own object instead of a copy.
    h.ParentHash = kOrg;
    return w.member;
  });
}

// ---- EventPartChannelMemberEvent ----

TEST(ChannelMemberEventRules, InOrder) {
  using R = Row<EventPartChannelMemberEvent>;
  // The creator's own first member event of the channel without members.
  const auto first = [](R& s) {
    // Author and subject are both the founder and PrevHash is empty, which together open the
    // creator's shortcut in VerifyAuthor. Rows that call this helper make their own changes
    // afterwards, or it would overwrite them.
    s.SignAs(s.w.founder);
    s.header.ParentHash = kEmptyChannel;
    s.header.PrevHash.clear();
    s.part.AccountKeyRingHash = s.w.founder.KeyRingHash();
    // kEmptyChannel has no session key; the baseline's key left here would fail rule 6 with no
    // rows.
    s.part.LastChannelSessionKey.clear();
    s.part.State = "a";
  };
  // The last member event of kChannel is at `dt` ms from this event's server time.
  const auto last_at = [](R& s, int64_t dt) {
    // PrevHash has to name the event added below, or the hash comparison fails before the times
    // are compared.
    s.header.PrevHash = "cme-late";
    // The added event's time depends on this event's server time, so it is worked out in the hook.
    // dt is captured by value because the parameter is gone when the hook runs. With dt = 0 the
    // times are equal and pass; with dt = 1 the last event is later and is refused.
    s.after = [&w = s.w, dt](Event& ev) {
      // The newcomer is neither author nor subject in these rows, so the extra event moves the end
      // of the chain without changing a state that rules 3 and 4 look at.
      w.b.AddChannelMember("cme-late", kChannel, w.newcomer.AccountHash(), "b",
                           ev.Header.Auxiliary.ServerCreationTime + dt);
    };
  };
  // The number in a row's name is the rule in EventPartChannelMemberEvent::verify that decides it.
  // Rows that capture by reference use the helpers above, which outlive the run of the table.
  const std::vector<RuleCase<EventPartChannelMemberEvent>> cases = {
      {"valid: a channel admin adds an organisation member", [](R&) {}, Verdict::Pass()},
      {"state a", [](R& s) { s.part.State = "a"; }, Verdict::Pass()},
      {"state b", [](R& s) { s.part.State = "b"; }, Verdict::Pass()},
      {"LastMsgCategories and LastMsgPerCategory are not read",
       [](R& s) {
         s.part.LastMsgCategories = "1, 2";
         s.part.LastMsgPerCategory = "junk";
       },
       Verdict::Pass()},

      {"1. unknown channel", [](R& s) { s.header.ParentHash = "nope"; }, kNoRows},
      {"1. channel store error", [](R& s) { s.w.b.FailLookup("FindChannelByHash", kDiskError); },
       Verdict::Plain("disk I/O error")},
      {"1. PrevHash not the last member event", [](R& s) { s.header.PrevHash = "cme-admin"; },
       NotEndOfChain()},
      {"1. empty PrevHash while member events exist",
       [](R& s) {
         // An author naming itself with an empty PrevHash is the form of a creator's first event,
         // but the channel already has a last member event, so rule 1 refuses before rule 3 can
         // consider the shortcut.
         s.SignAs(s.w.founder);
         s.header.PrevHash.clear();
         s.part.AccountKeyRingHash = s.w.founder.KeyRingHash();
         s.part.State = "m";
       },
       NotEndOfChain()},
      {"1. last member event at the same server time", [&](R& s) { last_at(s, 0); },
       Verdict::Pass()},
      {"1. last member event one ms later", [&](R& s) { last_at(s, 1); },
       Verdict::Plain("Server creation time not increasing")},
      {"1. PrevHash while the channel has no member event",
       [&](R& s) {
         // The lookup of the last member event finds nothing, which is accepted only with an empty
         // PrevHash. With one given, the "no rows" error itself is passed on, not "Not End of
         // Chain".
         first(s);
         s.header.PrevHash = "cme-founder";
       },
       kNoRows},
      {"1. a failure to look is no start of the chain",
       [&](R& s) {
         // PrevHash is empty here, so only the kind of error decides: a disk error is not "not
         // found" and must not be taken for a channel without members.
         first(s);
         s.w.b.FailLookup("LastMemberEvent", kDiskError);
       },
       Verdict::Plain("disk I/O error")},
      // Rule 2 (the channel exists) looks up what rule 1 has already found; a missing
      // channel fails rule 1 first.

      // The creator has no member event in kEmptyChannel: without the shortcut this would be
      // "Not A Member".
      {"3. the creator's own first member event", first, Verdict::Pass()},
      {"3. an organisation admin's forged first member event",
       [&](R& s) {
         // The author names itself, so the creator check does run and says no. The ordinary
         // permission check follows and finds no member event of the admin in this channel; rank
         // in the organisation does not help.
         first(s);
         s.SignAs(s.w.admin);
         s.part.AccountKeyRingHash = s.w.admin.KeyRingHash();
       },
       NotAMember()},
      {"3. a stranger's forged first member event",
       [&](R& s) {
         first(s);
         s.SignAs(s.w.newcomer);
         s.part.AccountKeyRingHash = s.w.newcomer.KeyRingHash();
       },
       NotAMember()},
      {"3. the creator's first member event about someone else",
       [&](R& s) {
         // With another subject the shortcut is skipped even for the creator, who then needs admin
         // permission in a channel where it has no state yet. The creator therefore has to add
         // itself first.
         first(s);
         s.part.AccountKeyRingHash = s.w.member.KeyRingHash();
       },
       NotAMember()},
      {"3. creator key ring store error",
       [&](R& s) {
         // This lookup belongs to the creator check. Its failure ends the verification instead of
         // counting as "not the creator", which would give a misleading "Not A Member".
         first(s);
         s.w.b.FailLookup("GetAuthorKeyRing", kDiskError);
       },
       Verdict::Plain("GetAuthorKeyRing failed: disk I/O error")},
      {"3. unknown author", [](R& s) { s.SignAs(s.w.b.MakeIdentity("ghost")); },
       Verdict::Plain("FindAccountKeyRingByHash failed: sql: no rows in result set"),
       Entry::WithoutHashAndSignature},
      {"3. author without account", [](R& s) { s.SignAs(s.w.KeyRingWithoutAccount()); },
       Verdict::Plain("keyRing.GetParent failed: sql: no rows in result set")},
      {"3. a channel member adds someone", [](R& s) { s.SignAs(s.w.member); }, NotAnAdmin()},
      {"3. an organisation admin who is a channel member", [](R& s) { s.SignAs(s.w.admin); },
       NotAnAdmin()},
      {"3. a member leaves",
       [](R& s) {
         // State "b" about oneself lowers the needed permission from admin to member, so a plain
         // channel member can leave.
         s.SignAs(s.w.member);
         s.part.AccountKeyRingHash = s.w.member.KeyRingHash();
         s.part.State = "b";
       },
       Verdict::Pass()},
      {"3. a member bans another",
       [](R& s) {
         // The state is the same "b", but the subject differs from the author, so admin permission
         // is needed again.
         s.SignAs(s.w.member);
         s.part.AccountKeyRingHash = s.w.admin.KeyRingHash();
         s.part.State = "b";
       },
       NotAnAdmin()},
      {"3. the channel admin bans a member",
       [](R& s) {
         s.part.AccountKeyRingHash = s.w.member.KeyRingHash();
         s.part.State = "b";
       },
       Verdict::Pass()},
      {"3. an organisation member outside the channel adds itself",
       [](R& s) { s.SignAs(s.w.joiner); }, NotAMember()},
      {"3. a channel admin banned from the organisation",
       [](R& s) { s.w.b.AddOrgMember("ome-founder", kOrg, s.w.founder.AccountHash(), "b", 10); },
       NotAMember()},
      {"3. store error is no verdict",
       [](R& s) { s.w.b.FailLookup("ChannelMemberEventAtTime", kDiskError); },
       Verdict::Plain("ChannelMemberEventAtTime failed: disk I/O error")},

      {"4. unknown subject", [](R& s) { s.part.AccountKeyRingHash = "nope"; },
       Verdict::Plain("FindAccountKeyRingByHash failed: sql: no rows in result set")},
      {"4. subject without account",
       [](R& s) { s.part.AccountKeyRingHash = s.w.KeyRingWithoutAccount().KeyRingHash(); },
       Verdict::Plain("keyRing.GetParent failed: sql: no rows in result set")},
      {"4. subject not in the organisation",
       [](R& s) { s.part.AccountKeyRingHash = s.w.newcomer.KeyRingHash(); },
       Verdict::Plain("AccountStateAtTime failed: sql: no rows in result set")},
      {"4. organisation state store error",
       [&](R& s) {
         // The creator's shortcut passes rule 3 without a permission check, so the broken lookup
         // is first met in rule 4 and carries that rule's prefix, "AccountStateAtTime".
         first(s);
         s.w.b.FailLookup("OrgMemberEventAtTime", kDiskError);
       },
       Verdict::Plain("AccountStateAtTime failed: disk I/O error")},
      {"4. subject banned from the organisation",
       [](R& s) { s.part.AccountKeyRingHash = s.w.gone.KeyRingHash(); }, MemberBanned()},
      {"4. subject who owns the organisation",
       [](R& s) {
         // Owner is one of the three accepted organisation states. The founder is the channel
         // admin, so "m" differs from its present state and does not count as already given.
         s.part.AccountKeyRingHash = s.w.founder.KeyRingHash();
         s.part.State = "m";
       },
       Verdict::Pass()},
      {"4. subject already a member",
       [](R& s) { s.part.AccountKeyRingHash = s.w.member.KeyRingHash(); }, MemberAlready()},
      {"4. channel state store error is no verdict",
       [&](R& s) {
         first(s);  // passes rule 3 without looking up a member event
         s.w.b.FailLookup("ChannelMemberEventAtTime", kDiskError);
       },
       Verdict::Plain("ChannelMemberEventAtTime failed: disk I/O error")},
      {"4. a banned channel member re-admitted",
       [](R& s) {
         // The joiner's ban becomes the new end of the chain, so PrevHash has to move from
         // cme-member to cme-left. Rule 4 then compares "m" with the present "b", which differ,
         // and lets the account back in.
         s.w.b.AddChannelMember("cme-left", kChannel, s.w.joiner.AccountHash(), "b", 55);
         s.header.PrevHash = "cme-left";
       },
       Verdict::Pass()},
      {"4. a state only given after the server time does not count",
       [](R& s) {
         // At one ms after the server time the joiner's "m" is not yet its state. If it counted,
         // rule 4 would find the same state and refuse the event.
         s.after = [&w = s.w](Event& ev) {
           // Replaces cme-admin in place, so the chain's last event stays cme-member.
           w.b.AddChannelMember("cme-admin", kChannel, w.joiner.AccountHash(), "m",
                                ev.Header.Auxiliary.ServerCreationTime + 1);
         };
       },
       Verdict::Pass()},
      {"4. an unknown organisation state",
       [](R& s) {
         // State "x" is no known organisation state, so rule 4 refuses the subject before rule 5
         // could notice that ome-odd is a newer organisation event than the one named.
         TestIdentity odd = s.w.b.NewIdentity("odd");
         s.w.b.AddOrgMember("ome-odd", kOrg, odd.AccountHash(), "x", 35);
         s.part.AccountKeyRingHash = odd.KeyRingHash();
         // The text is put together at run time, so it is set through want, which takes the place
         // of the Pass in the row. The state is printed as its byte: "x" is 0x78.
         s.want = Verdict::Plain("Unknown state: &OrgMemberEvent{Hash:0x" +
                                 util::HexLower("ome-odd") + ", State:[]byte{0x78}}");
       },
       Verdict::Pass()},

      {"5. stale LastOrgMemberEvent", [](R& s) { s.part.LastOrgMemberEvent = "ome-admin"; },
       NotEndOfChain()},
      {"5. the creator's first member event still names the last one",
       [&](R& s) {
         // The shortcut only replaces the permission check of rule 3. The organisation's last
         // member event is ome-member, so naming ome-joiner is still stale.
         first(s);
         s.part.LastOrgMemberEvent = "ome-joiner";
       },
       NotEndOfChain()},
      {"5. store error", [](R& s) { s.w.b.FailLookup("LastOrgMemberEventAtTime", kDiskError); },
       Verdict::Plain("AccountStateAtTime failed: disk I/O error")},
      {"5. an organisation member event after the server time does not count",
       [](R& s) {
         // The new event lies one ms past the server time, so ome-member is still the last one at
         // that time and the baseline's LastOrgMemberEvent stays right.
         s.after = [&w = s.w](Event& ev) {
           w.b.AddOrgMember("ome-later", kOrg, w.newcomer.AccountHash(), "m",
                            ev.Header.Auxiliary.ServerCreationTime + 1);
         };
       },
       Verdict::Pass()},

      {"6. a replaced session key",
       [](R& s) { s.w.b.AddSessionKey("session-key-2", kChannel, s.w.founder.KeyRingHash(), 60); },
       NotEndOfChain()},
      {"6. empty LastChannelSessionKey needs no lookup",
       [](R& s) {
         // The lookup is set to fail, so passing proves that an empty key returns before
         // SessionKeyAtTime is called.
         s.part.LastChannelSessionKey.clear();
         s.w.b.FailLookup("SessionKeyAtTime", kDiskError);
       },
       Verdict::Pass()},
      {"6. a session key of a channel without one",
       [&](R& s) {
         // A key is named but the channel has none, so the lookup error comes back unwrapped
         // instead of a hash mismatch.
         first(s);
         s.part.LastChannelSessionKey = kSessionKey;
       },
       kNoRows},
      {"6. store error", [](R& s) { s.w.b.FailLookup("SessionKeyAtTime", kDiskError); },
       Verdict::Plain("disk I/O error")},

      {"7. empty state", [](R& s) { s.part.State = ""; },
       Verdict::Plain("Wrong state length, expecting 1, got 0")},
      {"7. two letters", [](R& s) { s.part.State = "mm"; },
       Verdict::Plain("Wrong state length, expecting 1, got 2")},
      {"7. o is no channel state", [](R& s) { s.part.State = "o"; },
       Verdict::Plain("Unknown channel member event state: o")},
      {"7. x", [](R& s) { s.part.State = "x"; },
       Verdict::Plain("Unknown channel member event state: x")},
      {"7. a byte above 0x7f is shown as a character", [](R& s) { s.part.State = "\xff"; },
       Verdict::Plain("Unknown channel member event state: \xc3\xbf")},
      {"7. no state at all",
       [](R& s) {
         // reset() leaves nullopt, which is a different case from the empty state above: that one
         // has a value of length 0 and gets the length error.
         s.part.State.reset();
         // The message contains the event's own hash, which is only known in the hook, so the
         // expected verdict is replaced there.
         s.after = [&s](Event& ev) {
           s.want = Verdict::Plain("We need some kind of state for event " +
                                   util::HexLower(ev.Footer.Hash));
         };
       },
       Verdict::Pass()},
  };
  RunRuleCases<EventPartChannelMemberEvent>(
      cases, [](World& w, EventPartChannelMemberEvent& p, EventHeader& h) -> auto& {
        // These values pass all seven rules together: cme-member ends the channel's chain,
        // ome-member is the organisation's last member event, the joiner belongs to the
        // organisation but not to the channel, and the founder is channel admin. Changing the
        // world's member events or key means changing them here too.
        h.ParentHash = kChannel;
        h.PrevHash = "cme-member";
        p.AccountKeyRingHash = w.joiner.KeyRingHash();
        p.LastOrgMemberEvent = "ome-member";
        p.LastChannelSessionKey = kSessionKey;
        p.State = "m";
        return w.founder;
      });
}

// A new channel made as the application makes it: its creator's own first member event
// passes; the same event by another member of the organisation is refused.
TEST(ChannelMemberEventRules, OnlyTheCreatorClaimsANewChannel) {
  // The world is shared by the three attempts below. None of them is added to it, so each one
  // meets a channel that still has no member event.
  World w;
  auto channel_part = std::make_shared<EventPartChannel>();
  Event channel(channel_part);
  channel.Header.ParentHash = kOrg;
  w.b.FinalizeAs(channel, w.member);
  ASSERT_TRUE(channel.Verify());
  // Verifying does not store the channel, so it is added by hand under its own event hash, with
  // the member's key ring as its creator.
  w.b.AddChannel(channel.Footer.Hash, kOrg, channel.Header.AuthorHash);

  // All three belong to the organisation, so the only thing that sets the member apart is having
  // created the channel.
  for (const TestIdentity* who : {&w.admin, &w.joiner, &w.member}) {
    SCOPED_TRACE(who->username);
    auto part = std::make_shared<EventPartChannelMemberEvent>();
    part->AccountKeyRingHash = who->KeyRingHash();
    // PrevHash and LastChannelSessionKey stay empty: the first starts the chain, the second skips
    // rule 6.
    part->LastOrgMemberEvent = "ome-member";
    part->State = "a";
    Event ev(part);
    ev.Header.ParentHash = channel.Footer.Hash;
    w.b.FinalizeAs(ev, *who);
    // For the admin and the joiner the creator check says no, and the permission check then finds
    // no state for them in the channel.
    quor::testing::ExpectVerdict(ev.Verify(), who == &w.member ? Verdict::Pass() : NotAMember());
  }
}

// ---- EventPartChannelHWM ----

TEST(ChannelHWMRules, InOrder) {
  using R = Row<EventPartChannelHWM>;
  const std::vector<RuleCase<EventPartChannelHWM>> cases = {
      {"valid", [](R&) {}, Verdict::Pass()},
      {"Device and Message are not examined",
       [](R& s) {
         // An empty Device and a Message that names no known event both pass, because verify reads
         // neither field.
         s.part.Device.clear();
         s.part.Message = "nope";
       },
       Verdict::Pass()},
      {"exempt from the creation-time window",
       [](R& s) {
         // 86400000 ms is one day, added to the server time only, so it moves that far from the
         // client's time.
         s.after = [](Event& ev) { ev.Header.Auxiliary.ServerCreationTime += 86400000; };
       },
       Verdict::Pass()},
      {"1. PrevHash",
       [](R& s) {
         // The channel is unknown too; its lookup would give "no rows", so the PrevHash text shows
         // which check runs first.
         s.header.PrevHash = "p";
         s.header.ParentHash = "nope";
       },
       Verdict::Plain("PrevHash should be empty in EventPartChannelHWM events")},
      {"2. unknown channel", [](R& s) { s.header.ParentHash = "nope"; }, kNoRows},
      {"2. store error", [](R& s) { s.w.b.FailLookup("FindChannelByHash", kDiskError); },
       Verdict::Plain("disk I/O error")},
      {"3. unknown author", [](R& s) { s.SignAs(s.w.b.MakeIdentity("ghost")); }, kNoRows,
       Entry::WithoutHashAndSignature},
      {"3. another account's key ring",
       [](R& s) {
         // The own account in this world is the founder's, so the member's valid key ring is
         // refused. The text names both hashes and is therefore built at run time.
         s.SignAs(s.w.member);
         s.want = Verdict::Plain("KeyRing " + util::HexLower(s.w.member.KeyRingHash()) +
                                 " does not have " + util::HexLower(s.w.founder.AccountHash()) +
                                 " as parent account");
       },
       Verdict::Pass()},
  };
  RunRuleCases<EventPartChannelHWM>(cases,
                                    [](World& w, EventPartChannelHWM& p, EventHeader& h) -> auto& {
                                      // The founder has to be the author here, since the marker is
                                      // accepted only from a key ring of the own account.
                                      h.ParentHash = kChannel;
                                      p.Device = "device";
                                      p.Message = "message";
                                      return w.founder;
                                    });
}

// ---- serialized form ----

std::vector<Event> OneOfEachChannelKind() {
  using namespace std::string_literals;
  std::vector<std::shared_ptr<const EventPartMain>> parts;
  {
    auto p = std::make_shared<EventPartChannel>();
    // The s suffix keeps the bytes after the NUL, giving 7 bytes; a plain literal would stop at
    // "par". It shows that fields are written by length, not up to a NUL.
    p->ParentChannelHash = "par\0ent"s;
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartChannelMemberEvent>();
    p->AccountKeyRingHash = Bytes(32, '\x01');
    p->LastOrgMemberEvent = Bytes(32, '\x02');
    p->LastChannelSessionKey = ""s;
    p->LastMsgCategories = "1, 2";
    p->LastMsgPerCategory = Bytes(64, '\x03');
    p->State = "a";
    parts.push_back(p);
  }
  {
    auto p = std::make_shared<EventPartChannelHWM>();
    p->Device = Bytes(32, '\x04');
    // One NUL byte; without the suffix this would be an empty string and test nothing new.
    p->Message = "\0"s;
    parts.push_back(p);
  }
  std::vector<Event> out;
  for (auto& p : parts) {
    EventHeader h;
    // Each hash is filled with a different byte, so two fields swapped in writing or parsing would
    // show. A channel or read marker with a PrevHash would fail verify, but these events are only
    // serialized and parsed.
    h.PrevHash = Bytes(32, '\x05');
    h.ParentHash = Bytes(32, '\x06');
    h.ClientCreationTime = 1700000000000ull;
    h.AuthorHash = Bytes(32, '\x07');
    // The server time is 123 ms after the client time, so the two cannot be mistaken for each
    // other.
    h.Auxiliary = {"hint", 1700000000123ull};
    out.emplace_back(p, h, EventFooter{Bytes(64, '\x08'), Bytes(32, '\x09')});
  }
  return out;
}

TEST(ChannelKinds, SerializeParseSerializeToTheSameBytes) {
  for (const Event& ev : OneOfEachChannelKind()) {
    SCOPED_TRACE(std::string(ev.EventType()));
    const Bytes bytes = ev.Serialize();
    auto back = DeserializeEvent(bytes, nullptr);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->EventType(), ev.EventType());
    EXPECT_EQ(back->Header, ev.Header);
    EXPECT_EQ(back->Footer, ev.Footer);
    // The parts are compared as byte arrays because MainPart is a pointer, and comparing pointers
    // would compare addresses.
    EXPECT_EQ(back->MainPart->partsAsByteArrays(), ev.MainPart->partsAsByteArrays());
    EXPECT_TRUE(back->MainPart->auxiliaryAsByteArrays().empty());
    // Equal bytes also cover whatever the field comparisons above leave out.
    EXPECT_EQ(back->Serialize(), bytes);
  }
}

TEST(ChannelKinds, MemberEventFieldsInOrder) {
  auto p = std::make_shared<EventPartChannelMemberEvent>();
  // One different letter per field, so any exchange of two fields changes the list.
  p->AccountKeyRingHash = "k";
  p->LastOrgMemberEvent = "o";
  p->LastChannelSessionKey = "s";
  p->LastMsgCategories = "c";
  p->LastMsgPerCategory = "h";
  p->State = "m";
  EXPECT_EQ(p->partsAsByteArrays(), (std::vector<Bytes>{"k", "o", "s", "c", "h", "m"}));
  // A record built without a state writes an empty part; parsing it gives an empty state.
  p->State.reset();
  EXPECT_EQ(p->partsAsByteArrays().back(), "");
  auto parsed = DeserializeEvent(
      SerializedWith(kinds::EventPartChannelMemberEvent, {"k", "o", "s", "c", "h", ""}), nullptr);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const auto* m = parsed->As<EventPartChannelMemberEvent>();
  ASSERT_NE(m, nullptr);
  // The missing state does not survive the round trip: nullopt is written as "", and reading gives
  // a value that is empty. Rule 7 then reports a wrong length instead of a missing state.
  ASSERT_TRUE(m->State.has_value());
  EXPECT_EQ(*m->State, "");
  EXPECT_EQ(m->LastMsgCategories, "c");
}

TEST(ChannelKinds, MalformedMainParts) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::vector<Bytes> main;
  };
  // The counts fall short of what each parser reads: 0 of 1, 5 of 6, 0 of 6 and 1 of 2.
  const Case cases[] = {
      {"channel: no parts", kinds::EventPartChannel, {}},
      {"member event: 5 parts", kinds::EventPartChannelMemberEvent, {"k", "o", "s", "c", "h"}},
      {"member event: no parts", kinds::EventPartChannelMemberEvent, {}},
      {"read marker: 1 part", kinds::EventPartChannelHWM, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = DeserializeEvent(SerializedWith(c.kind, c.main), nullptr);
    ASSERT_FALSE(ev);
    // A missing part fails the whole event; it is not filled in as an empty field.
    EXPECT_EQ(ev.error(), ErrDeserializerPaniced);
  }
  // Parts after the last field are not read.
  auto extra =
      DeserializeEvent(SerializedWith(kinds::EventPartChannelHWM, {"d", "m", "x"}), nullptr);
  ASSERT_TRUE(extra) << extra.error().Text();
  // The surplus "x" is dropped, so writing this event again would not give back the bytes it was
  // read from.
  EXPECT_EQ(extra->MainPart->partsAsByteArrays(), (std::vector<Bytes>{"d", "m"}));
}

TEST(ChannelKinds, InTheKindTable) {
  for (auto name :
       {kinds::EventPartChannel, kinds::EventPartChannelMemberEvent, kinds::EventPartChannelHWM}) {
    // A null result would mean that the table has no parse function under this name.
    EXPECT_NE(FindEventPartNewFunc(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace quor::events::channel_rules
