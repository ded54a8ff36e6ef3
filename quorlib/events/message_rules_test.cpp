// The rule tables of the message kinds (message, deletion, retention policy): each rule in
// order, with its text, number and permanence, verified through the generic verification
// (deletions and policies in their wrapped form) against the test Backend.

#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/util/idtext.h"
#include "testing/channel_world.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quor::events::message_rules {
namespace {

using quor::testing::ChannelWorld;
using quor::testing::Entry;
using quor::testing::RuleCase;
using quor::testing::RunRow;
using quor::testing::Verdict;

// A store that breaks, as opposed to one that finds nothing. The chain rule lets an empty PrevHash
// start a chain only on a not-found error, so this one must come back as a failure.
const Error kDiskError = Error::New("disk I/O error");
// The parent rule returns a failed look-up unchanged, so its rows expect this bare text, while the
// chain rule puts a "verifyMessagePrevHash: ..." prefix in front.
const Verdict kNoRows = Verdict::Plain("sql: no rows in result set");
// The shared public errors live in another file: read them when a test runs, not at start-up.
Verdict EndOfChain() { return Verdict::Pub(quorerr::ErrNotEndOfChain); }
Verdict NotAMember() { return Verdict::Pub(quorerr::ErrNotAMember); }
Verdict NotAnAdmin() { return Verdict::Pub(quorerr::ErrNotAnAdmin); }
Verdict InvalidKey() { return Verdict::Pub(quorerr::ErrInvalidSessionKey); }
// The rows rely on the order of these times: kThen + 1 is not later than the server time of the
// event under test, and kFuture is later.
constexpr uint64_t kThen = ChannelWorld::kThen;
constexpr uint64_t kFuture = ChannelWorld::kFuture;

// Sets content and token and the matching deletable content hash.
void SetContent(EventPartMessage& p, Bytes content, Bytes token) {
  p.Auxiliary.EncryptedContent = std::move(content);
  p.Auxiliary.DeletionToken = std::move(token);
  // Hashes the fields, since the parameters have been moved from. Both fields must be set first,
  // else the rows for the token size would already fail at the content hash.
  p.DeletableContentHash =
      ComputeDeletableContentHash(p.Auxiliary.EncryptedContent, p.Auxiliary.DeletionToken);
}

// A key that replaces key1 at `time`.
void RotateKey(ChannelWorld& w, uint64_t time) {
  // The old key stays findable by its hash, so an event naming it still passes the chain rule.
  // Only the parent rule, which asks for the channel's key at the server time, sees that key2 has
  // taken its place.
  w.b.AddSessionKey("key2", ChannelWorld::kChannel, w.b.Own().KeyRingHash(), time);
}

// ---- EventPartMessage ----

TEST(MessageRules, InOrder) {
  using S = quor::testing::RowSetup<EventPartMessage>;
  // A row changes the passing event that the loop below builds. The number in its name is the
  // rule's place in the order; the rules before it stay satisfied, so the verdict shows which rule
  // decided.
  const RuleCase<EventPartMessage> cases[] = {
      {"first regular message", [](S&) {}, Verdict::Pass()},
      {"a channel member writes", [](S& s) { s.SignAs(s.w.peer); }, Verdict::Pass()},
      {"1. second regular message naming the last",
       [](S& s) {
         // The newest hash of category 1 is now "m1", and the event must name exactly that. The
         // next row leaves PrevHash empty, which is then a mismatch and not the start of a chain.
         s.w.AddMessage("m1", s.w.b.Own(), MessageCategoryRegular);
         s.header.PrevHash = "m1";
       },
       Verdict::Pass()},
      {"1. second regular message with empty PrevHash",
       [](S& s) { s.w.AddMessage("m1", s.w.b.Own(), MessageCategoryRegular); }, EndOfChain()},
      {"1. regular message naming the channel-name message",
       [](S& s) {
         // Two chains stand side by side: "n1" ends category 2 and "m1" ends category 1. The event
         // is regular, so its PrevHash "n1" is compared with "m1" and refused, although n1 is the
         // last of its own category.
         s.w.AddMessage("n1", s.w.b.Own(), MessageCategoryChannelName);
         s.w.AddMessage("m1", s.w.b.Own(), MessageCategoryRegular);
         s.header.PrevHash = "n1";
       },
       EndOfChain()},
      {"1. the first channel-name message beside regular ones",
       [](S& s) {
         s.w.AddMessage("m1", s.w.b.Own(), MessageCategoryRegular);
         s.part.Category = MessageCategoryChannelName;
       },
       Verdict::Pass()},
      {"1. last message stored later",
       [](S& s) {
         s.w.AddMessage("m1", s.w.b.Own(), MessageCategoryRegular, kFuture);
         s.header.PrevHash = "m1";
       },
       Verdict::Plain("Server creation time not increasing")},
      {"1. PrevHash in a category without messages", [](S& s) { s.header.PrevHash = "m0"; },
       Verdict::Plain("verifyMessagePrevHash: LastMessageHash(1) failed: LastMessageRow failed: "
                      "sql: no rows in result set")},
      {"1. store error is no start of a chain",
       [](S& s) { s.w.b.FailLookup("LastMessage", kDiskError); },
       Verdict::Plain("verifyMessagePrevHash: LastMessageHash(1) failed: disk I/O error")},
      {"1. unknown session key", [](S& s) { s.header.ParentHash = "\xab\xcd"; },
       Verdict::Plain("verifyMessagePrevHash: FindChannelSessionKeyByHash(abcd) failed: sql: no "
                      "rows in result set")},
      {"1. session key of an unknown channel",
       [](S& s) {
         // Key and channel are looked up in two steps. The key is stored, so the first step
         // succeeds, but its channel "nochan" is not, and the text must name GetParent() as the
         // step that failed.
         s.w.b.AddSessionKey("orphan", "nochan", s.w.b.Own().KeyRingHash(), kThen);
         s.header.ParentHash = "orphan";
       },
       Verdict::Plain("verifyMessagePrevHash: channelSessionKey.GetParent() failed: sql: no rows "
                      "in result set")},
      {"2. key replaced before the server time, even for an admin",
       [](S& s) { RotateKey(s.w, kThen + 1); }, InvalidKey()},
      {"2. key replaced only after the server time", [](S& s) { RotateKey(s.w, kFuture); },
       Verdict::Pass()},
      {"2. without author under the current key needs no permission",
       [](S& s) {
         // Both look-ups needed for an author check are set to fail, so the row can pass only if
         // the rule returns before it reaches them.
         s.without_author = true;
         s.w.b.FailLookup("FindAccountKeyRingByHash", kDiskError);
         s.w.b.FailLookup("ChannelMemberEventAtTime", kDiskError);
       },
       Verdict::Pass()},
      {"2. without author under a replaced key",
       [](S& s) {
         s.without_author = true;
         RotateKey(s.w, kThen + 1);
       },
       InvalidKey()},
      {"2. unknown author", [](S& s) { s.SignAsGhost(); }, kNoRows, Entry::WithoutHashAndSignature},
      {"2. author not in the channel", [](S& s) { s.SignAs(s.w.stranger); }, NotAMember()},
      {"2. author removed from the organisation",
       [](S& s) {
         // This row adds only an organisation event for the peer and leaves the channel membership
         // as it was. The verdict shows that the permission in the channel depends on the
         // organisation too.
         s.w.b.AddOrgMember("om-peer-b", ChannelWorld::kOrg, s.w.peer.AccountHash(), "b", kThen);
         s.SignAs(s.w.peer);
       },
       NotAMember()},
      {"3. category 3 after chain and parent rules", [](S& s) { s.part.Category = 3; },
       Verdict::Plain("Unknown Category: 3")},
      {"3. category 0", [](S& s) { s.part.Category = 0; }, Verdict::Plain("Unknown Category: 0")},
      {"4. content changed after hashing",
       [](S& s) { s.part.Auxiliary.EncryptedContent = "hellO"; },
       Verdict::Plain("DeletableContentHash doesn't match")},
      {"4. token changed after hashing",
       [](S& s) { s.part.Auxiliary.DeletionToken = Bytes(24, 'u'); },
       Verdict::Plain("DeletableContentHash doesn't match")},
      {"4. deleted message, whatever its hash",
       [](S& s) {
         // Empty content frees the message from the hash check, but rule 6 then expects a token of
         // 0 bytes. The last row of the table keeps the 24-byte token and is refused for that.
         s.part.Auxiliary.EncryptedContent.clear();
         s.part.Auxiliary.DeletionToken.clear();
         s.part.DeletableContentHash = "anything";
       },
       Verdict::Pass()},
      {"5. ChainKnowledge 1", [](S& s) { s.part.ChainKnowledge = ChainKnowledgePartial; },
       Verdict::Pass()},
      {"5. ChainKnowledge 3", [](S& s) { s.part.ChainKnowledge = ChainKnowledgePartialOwn; },
       Verdict::Pass()},
      {"5. ChainKnowledge 4", [](S& s) { s.part.ChainKnowledge = 4; },
       Verdict::Plain("Unknown ChainKnowledge: 0x4")},
      {"5. ChainKnowledge 0", [](S& s) { s.part.ChainKnowledge = 0; },
       Verdict::Plain("Unknown ChainKnowledge: 0x0")},
      {"5. ChainKnowledge 255", [](S& s) { s.part.ChainKnowledge = 255; },
       Verdict::Plain("Unknown ChainKnowledge: 0xff")},
      {"6. 23-byte token", [](S& s) { SetContent(s.part, "hello", Bytes(23, 't')); },
       Verdict::Plain("Wrong deletion token size, expected 24 got 23")},
      {"6. 25-byte token", [](S& s) { SetContent(s.part, "hello", Bytes(25, 't')); },
       Verdict::Plain("Wrong deletion token size, expected 24 got 25")},
      {"6. deleted message keeping its token",
       [](S& s) { s.part.Auxiliary.EncryptedContent.clear(); },
       Verdict::Plain("Wrong deletion token size for deleted message, expected 0 got 24")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, because AddMessage, RotateKey and FailLookup change it and would
    // otherwise carry over into the rows that follow.
    ChannelWorld w;
    auto part = std::make_shared<EventPartMessage>();
    part->Category = MessageCategoryRegular;
    SetContent(*part, "hello", Bytes(24, 't'));
    EventHeader header;
    // PrevHash is left empty, which is right for a category without messages. A row that stores a
    // message in the event's category must set PrevHash itself to get past rule 1.
    header.ParentHash = ChannelWorld::kKey;
    RunRow(w, c, part, header);
  }
}

// ---- EventPartMessageDeletion ----

struct DeletionCase {
  RuleCase<EventPartMessageDeletion> rule;
  // The hashes VerifiedMessages() must give afterwards.
  std::vector<Bytes> verified;
};

// A verdict on the content hash made beforehand holds for its own part, on its own task,
// while it lives; inner verdicts end before outer ones.
TEST(MessageRules, AKnownContentHashHoldsForItsPartWhileItLives) {
  EventPartMessage good;
  SetContent(good, "sealed", Bytes(EventPartMessage::kDeletionTokenSize, 't'));
  EventPartMessage bad(good);
  bad.Auxiliary.EncryptedContent = "sealeD";
  ASSERT_TRUE(good.ContentHashMatches());
  ASSERT_FALSE(bad.ContentHashMatches());
  {
    // The verdict claims the opposite of what hashing would give, so a true answer for bad can
    // only come from the verdict. The inner one does the same for good with false.
    KnownContentHash outer(bad, true);
    EXPECT_TRUE(bad.ContentHashMatches());
    EXPECT_TRUE(good.ContentHashMatches()) << "another part is hashed";
    {
      KnownContentHash inner(good, false);
      EXPECT_FALSE(good.ContentHashMatches());
      EXPECT_TRUE(bad.ContentHashMatches()) << "the outer verdict still holds";
      bool elsewhere = false;
      // Both verdicts are still in scope while the thread runs, and the join comes before
      // elsewhere is read. The other thread must get the computed answer, false, not the outer
      // verdict.
      std::thread([&] { elsewhere = bad.ContentHashMatches(); }).join();
      EXPECT_FALSE(elsewhere) << "another task hashes";
    }
    EXPECT_TRUE(good.ContentHashMatches());
    EXPECT_TRUE(bad.ContentHashMatches());
  }
  EXPECT_FALSE(bad.ContentHashMatches());
}

TEST(MessageDeletionRules, InOrder) {
  using S = quor::testing::RowSetup<EventPartMessageDeletion>;
  const std::vector<Bytes> none;
  // A listed hash does not mean that the deletion passed: a member deleting another's message is
  // refused by the admin check, yet m1 is in the list by then. The verdict has to be read along
  // with the list.
  const std::vector<Bytes> m1 = {"m1"};
  const DeletionCase cases[] = {
      {{"own message by an admin", [](S&) {}, Verdict::Pass()}, m1},
      {{"own message by a member",
        [](S& s) {
          s.w.AddMessage("p1", s.w.peer, MessageCategoryRegular);
          s.part.Messages = {"p1"};
          s.SignAs(s.w.peer);
        },
        Verdict::Pass()},
       {"p1"}},
      {{"another's message by an admin",
        [](S& s) {
          s.w.AddMessage("p1", s.w.peer, MessageCategoryRegular);
          s.part.Messages = {"p1"};
        },
        Verdict::Pass()},
       {"p1"}},
      {{"another's message by a member", [](S& s) { s.SignAs(s.w.peer); }, NotAnAdmin()}, m1},
      {{"1. key replaced before the server time", [](S& s) { RotateKey(s.w, kThen + 1); },
        InvalidKey()},
       none},
      {{"1. author not in the channel",
        [](S& s) {
          // The stranger is made the author of x1, so authorship cannot be what is missing; the
          // parent rule refuses before the list is filled.
          s.w.AddMessage("x1", s.w.stranger, MessageCategoryRegular);
          s.part.Messages = {"x1"};
          s.SignAs(s.w.stranger);
        },
        NotAMember()},
       none},
      {{"1. unknown author", [](S& s) { s.SignAsGhost(); }, kNoRows,
        Entry::WithoutHashAndSignature},
       none},
      {{"2. category 2", [](S& s) { s.part.Category = MessageCategoryChannelName; },
        Verdict::Plain("Unsupported Category: 2")},
       none},
      {{"2. before 3.",
        [](S& s) {
          // Breaks two rules at once, category and count, to show that the category is reported
          // first.
          s.part.Category = MessageCategoryChannelName;
          s.part.Messages = {};
        },
        Verdict::Plain("Unsupported Category: 2")},
       none},
      {{"3.1 two hashes",
        [](S& s) {
          // The same hash twice counts as 2 entries; duplicates are not merged.
          s.part.Messages = {"m1", "m1"};
        },
        Verdict::Plain("Expecting 1 message to delete, found 2")},
       none},
      {{"3.1 no hash", [](S& s) { s.part.Messages = {}; },
        Verdict::Plain("Expecting 1 message to delete, found 0")},
       none},
      {{"3.4 a message the device does not hold", [](S& s) { s.part.Messages = {"gone"}; },
        Verdict::Pass()},
       none},
      {{"3.4 a message of another channel is not held in this one",
        [](S& s) {
          // Only the channel and author set this message apart from m1. A message held elsewhere
          // is treated like one not held at all: the deletion passes but the list stays empty, so
          // nothing in chan2 would be deleted.
          s.w.b.AddMessage("elsewhere", "chan2", ChannelWorld::kKey, s.w.peer.AccountHash(),
                           MessageCategoryRegular, kThen);
          s.part.Messages = {"elsewhere"};
        },
        Verdict::Pass()},
       none},
      {{"3.4 a message the server does not hold",
        [](S& s) {
          // A device may lack a message and let the deletion pass; a server may not, so the same
          // hash "gone" that passes above becomes an error here.
          s.part.Messages = {"gone"};
          s.w.b.SetIsServer(true);
        },
        Verdict::Plain("FindMessageByHash: sql: no rows in result set")},
       none},
      {{"3.4 the server holds it", [](S& s) { s.w.b.SetIsServer(true); }, Verdict::Pass()}, m1},
      {{"3.4 a store error is never skipped",
        [](S& s) { s.w.b.FailLookup("FindMessageByHash", kDiskError); },
        Verdict::Plain("FindMessageByHash: disk I/O error")},
       none},
      {{"3.4 message of an unknown account",
        [](S& s) {
          // The message is found but its author is not, so whether the deleter wrote it cannot be
          // settled, and the hash must not reach the list.
          s.w.b.AddMessage("m9", ChannelWorld::kChannel, ChannelWorld::kKey, "nobody",
                           MessageCategoryRegular, kThen);
          s.part.Messages = {"m9"};
        },
        Verdict::Plain("msg.GetAccount: sql: no rows in result set")},
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.name);
    ChannelWorld w;
    w.AddMessage("m1", w.b.Own(), MessageCategoryRegular);
    auto part = std::make_shared<EventPartMessageDeletion>();
    part->Messages = {"m1"};
    EventHeader header;
    header.ParentHash = ChannelWorld::kKey;
    Event received = RunRow(w, c.rule, part, header);
    // What the store would delete: the list kept by the unwrapped part that was verified.
    auto unwrapped = received.Decapsulate();
    ASSERT_TRUE(unwrapped) << unwrapped.error().Text();
    const auto* deletion = unwrapped->As<EventPartMessageDeletion>();
    ASSERT_NE(deletion, nullptr);
    // Decapsulate returns the part kept from verification, so this reads the list which that run
    // wrote.
    EXPECT_EQ(deletion->VerifiedMessages(), c.verified);
  }
}

TEST(MessageDeletionRules, VerifiedMessagesAreResetByEachVerification) {
  ChannelWorld w;
  w.AddMessage("m1", w.b.Own(), MessageCategoryRegular);
  auto part = std::make_shared<EventPartMessageDeletion>();
  part->Messages = {"m1"};
  Event ev(part);
  ev.Header.ParentHash = ChannelWorld::kKey;
  w.b.FinalizeOwn(ev);
  auto received = DeserializeEvent(ev.Serialize(), &w.b);
  ASSERT_TRUE(received);
  const auto* deletion = received->Decapsulate()->As<EventPartMessageDeletion>();
  ASSERT_NE(deletion, nullptr);
  ASSERT_TRUE(received->Verify());
  EXPECT_EQ(deletion->VerifiedMessages(), std::vector<Bytes>{"m1"});
  // The first run has left m1 in the list. The second fails at the look-up, and the list must then
  // be empty, else a caller could delete on the strength of a check that no longer holds.
  w.b.FailLookup("FindMessageByHash", kDiskError);
  EXPECT_FALSE(received->Verify());
  EXPECT_TRUE(deletion->VerifiedMessages().empty());
}

// A message may be stored at the same server time as the last one of its category, not
// before it.
TEST(MessageRules, ServerTimesMayBeEqualButNotDecrease) {
  for (uint64_t later : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(later);
    ChannelWorld w;
    auto part = std::make_shared<EventPartMessage>();
    SetContent(*part, "hello", Bytes(24, 't'));
    Event ev(part);
    ev.Header.ParentHash = ChannelWorld::kKey;
    ev.Header.PrevHash = "m1";
    w.b.FinalizeOwn(ev);
    // Stored after finalizing, because it needs the event's own server time T. With later = 0 the
    // rule compares T > T, which is false, and passes; with later = 1 it compares T + 1 > T and
    // refuses.
    w.AddMessage("m1", w.b.Own(), MessageCategoryRegular,
                 ev.Header.Auxiliary.ServerCreationTime + later);
    quor::testing::ExpectVerdict(
        ev.Verify(),
        later == 0 ? Verdict::Pass() : Verdict::Plain("Server creation time not increasing"));
  }
}

// ---- EventPartChannelRetentionPolicy ----

TEST(RetentionPolicyRules, InOrder) {
  using S = quor::testing::RowSetup<EventPartChannelRetentionPolicy>;
  // Unlike a message, a policy with an empty PrevHash passes even when its category already has
  // one; a PrevHash that is set must name the newest policy.
  const RuleCase<EventPartChannelRetentionPolicy> cases[] = {
      {"first policy", [](S&) {}, Verdict::Pass()},
      {"no limits", [](S& s) { s.part.MaxDays = s.part.MaxMessages = 2147483647; },
       Verdict::Pass()},
      {"zero and zero",
       [](S& s) {
         s.part.MaxDays = 0;
         s.part.MaxMessages = 0;
       },
       Verdict::Pass()},
      {"a channel member sets it", [](S& s) { s.SignAs(s.w.peer); }, Verdict::Pass()},
      {"1. first policy whatever the regular messages",
       [](S& s) { s.w.AddMessage("m1", s.w.b.Own(), MessageCategoryRegular); }, Verdict::Pass()},
      {"1. empty PrevHash passes although policies exist",
       [](S& s) { s.w.AddMessage("rp1", s.w.b.Own(), MessageCategoryChannelRetentionPolicy); },
       Verdict::Pass()},
      {"1. following the latest policy",
       [](S& s) {
         s.w.AddMessage("rp1", s.w.b.Own(), MessageCategoryChannelRetentionPolicy);
         s.header.PrevHash = "rp1";
       },
       Verdict::Pass()},
      {"1. following an older policy",
       [](S& s) {
         s.w.AddMessage("rp1", s.w.b.Own(), MessageCategoryChannelRetentionPolicy);
         s.w.AddMessage("rp2", s.w.b.Own(), MessageCategoryChannelRetentionPolicy);
         s.header.PrevHash = "rp1";
       },
       EndOfChain()},
      {"1. following a regular message",
       [](S& s) {
         // The policy chain is category 10001, printed by %x as 2711. It has no message here, so a
         // set PrevHash gives the look-up failure and not ErrNotEndOfChain, which needs a last
         // message to compare with.
         s.w.AddMessage("m1", s.w.b.Own(), MessageCategoryRegular);
         s.header.PrevHash = "m1";
       },
       Verdict::Plain("verifyMessagePrevHash: LastMessageHash(2711) failed: LastMessageRow "
                      "failed: sql: no rows in result set")},
      {"1. latest policy stored later",
       [](S& s) {
         s.w.AddMessage("rp1", s.w.b.Own(), MessageCategoryChannelRetentionPolicy, kFuture);
         s.header.PrevHash = "rp1";
       },
       Verdict::Plain("Server creation time not increasing")},
      {"2. key replaced before the server time", [](S& s) { RotateKey(s.w, kThen + 1); },
       InvalidKey()},
      {"2. author not in the channel", [](S& s) { s.SignAs(s.w.stranger); }, NotAMember()},
      {"3. category 3",
       [](S& s) {
         // MaxDays is made wrong too, so the text shows that the category is checked first. The
         // MaxDays row below does the same with MaxMessages.
         s.part.MessageCategory = 3;
         s.part.MaxDays = -1;
       },
       Verdict::Plain("Unknown Category: 3")},
      {"3. category 10002", [](S& s) { s.part.MessageCategory = MessageCategoryMessageDeletion; },
       Verdict::Pass()},
      {"4. MaxDays -1",
       [](S& s) {
         s.part.MaxDays = -1;
         s.part.MaxMessages = -1;
       },
       Verdict::Plain("Invalid eventPart.MaxDays: -1")},
      {"5. MaxMessages -1", [](S& s) { s.part.MaxMessages = -1; },
       Verdict::Plain("Invalid eventPart.MaxMessages: -1")},
      {"5. MaxMessages most negative", [](S& s) { s.part.MaxMessages = INT32_MIN; },
       Verdict::Plain("Invalid eventPart.MaxMessages: -2147483648")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelWorld w;
    auto part = std::make_shared<EventPartChannelRetentionPolicy>();
    // This is the category written inside the policy. The chain the policy joins is that of its
    // wrapping message, category 10001.
    part->MessageCategory = MessageCategoryRegular;
    part->MaxDays = 30;
    part->MaxMessages = 1000;
    EventHeader header;
    header.ParentHash = ChannelWorld::kKey;
    RunRow(w, c, part, header);
  }
}

}  // namespace
}  // namespace quor::events::message_rules
