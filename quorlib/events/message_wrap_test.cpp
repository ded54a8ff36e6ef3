// Message parts on the wire: parsing, the wrapped form of retention policies and deletions,
// the once-only unwrap result, building a new message, and the full kind table.

#include "quorlib/events/fields.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/kind_table.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/events/serialize.h"
#include "quorlib/util/canonical.h"
#include "testing/channel_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace quor::events {
namespace {

using namespace std::string_literals;
using quor::testing::ChannelWorld;
using quor::testing::Verdict;

// A retention policy of the world's channel, finalized by the own account and received.
Event LocalPolicy(ChannelWorld& w, int32_t max_days, int32_t max_messages) {
  auto p = std::make_shared<EventPartChannelRetentionPolicy>();
  p->MessageCategory = MessageCategoryRegular;
  p->MaxDays = max_days;
  p->MaxMessages = max_messages;
  Event ev(p);
  ev.Header.ParentHash = ChannelWorld::kKey;
  // Finalizing comes last. Hash and footer of the received event are compared with this one, so
  // neither part nor header may change after it.
  w.b.FinalizeOwn(ev);
  return ev;
}

TEST(Wrapping, RetentionPolicyReceivedWrappedEqualsTheLocalOne) {
  ChannelWorld w;
  // -7 breaks the policy rules but not the encoding, so one event checks both that a negative and
  // the largest 32-bit number survive the trip and, below, that a refusal reads the same on either
  // side.
  Event local = LocalPolicy(w, -7, 2147483647);
  auto received = DeserializeEvent(local.Serialize(), &w.b);
  ASSERT_TRUE(received) << received.error().Text();

  // It arrives as a message of category 10001 with the same hash and signature.
  EXPECT_EQ(received->EventType(), kinds::EventPartMessage);
  const auto* msg = received->As<EventPartMessage>();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->Category, MessageCategoryChannelRetentionPolicy);
  EXPECT_TRUE(msg->AttachmentHashes.empty());
  EXPECT_EQ(msg->ChainKnowledge, ChainKnowledgePartial);
  // The wrapper uses a fixed token where ConstructMessageEvent draws a fresh one, so wrapping the
  // same policy gives the same bytes, and with them the same hash, on either side.
  EXPECT_EQ(msg->Auxiliary.DeletionToken, Bytes(24, '\0'));
  // Despite the field's name, the content is the policy's own parts joined in canonical form;
  // unwrapping splits it again and hands the parts to the policy's parser.
  EXPECT_EQ(msg->Auxiliary.EncryptedContent,
            util::JoinStringToBeSigned(local.MainPart->partsAsByteArrays()));
  EXPECT_EQ(received->hash(), local.hash());
  EXPECT_EQ(received->Footer, local.Footer);
  EXPECT_EQ(received->Serialize(), local.Serialize());

  // Unwrapped, it is the local policy again, field for field.
  auto unwrapped = received->Decapsulate();
  ASSERT_TRUE(unwrapped) << unwrapped.error().Text();
  const auto* policy = unwrapped->As<EventPartChannelRetentionPolicy>();
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->MessageCategory, MessageCategoryRegular);
  EXPECT_EQ(policy->MaxDays, -7);
  EXPECT_EQ(policy->MaxMessages, 2147483647);
  EXPECT_EQ(unwrapped->Header, local.Header);
  EXPECT_EQ(unwrapped->hash(), local.Footer.Hash);

  // Both verify with the policy rules (-7 days is refused by them, not by the wrapping).
  const Verdict bad_days = Verdict::Plain("Invalid eventPart.MaxDays: -7");
  quor::testing::ExpectVerdict(local.Verify(), bad_days);
  quor::testing::ExpectVerdict(received->Verify(), bad_days);
  // 30 days and 0 messages are within the limits, so this event shows that the wrapped form can
  // pass the whole verification and not only fail alike.
  Event good = LocalPolicy(w, 30, 0);
  auto good_received = DeserializeEvent(good.Serialize(), &w.b);
  ASSERT_TRUE(good_received);
  EXPECT_TRUE(good_received->Verify()) << good_received->Verify().error().Text();
}

TEST(Wrapping, DeletionReceivedWrappedEqualsTheLocalOne) {
  ChannelWorld w;
  // The store must hold m1 before Verify: a device passes the deletion of a message it lacks, but
  // the list checked at the end would then be empty.
  w.AddMessage("m1", w.b.Own(), MessageCategoryRegular);
  auto p = std::make_shared<EventPartMessageDeletion>();
  p->Messages = {"m1"};
  Event local(p);
  local.Header.ParentHash = ChannelWorld::kKey;
  w.b.FinalizeOwn(local);
  auto received = DeserializeEvent(local.Serialize(), &w.b);
  ASSERT_TRUE(received) << received.error().Text();
  ASSERT_NE(received->As<EventPartMessage>(), nullptr);
  EXPECT_EQ(received->As<EventPartMessage>()->Category, MessageCategoryMessageDeletion);
  EXPECT_EQ(received->hash(), local.Footer.Hash);
  auto unwrapped = received->Decapsulate();
  ASSERT_TRUE(unwrapped);
  const auto* deletion = unwrapped->As<EventPartMessageDeletion>();
  ASSERT_NE(deletion, nullptr);
  // The deletion's own Category names the kind of message to delete, here 1; the 10002 checked
  // above belongs to the wrapper. The two must not be mixed up.
  EXPECT_EQ(deletion->Category, MessageCategoryRegular);
  EXPECT_EQ(deletion->Messages, std::vector<Bytes>{"m1"});
  EXPECT_TRUE(received->Verify()) << received->Verify().error().Text();
  // The pointer was taken before Verify, yet it sees the list Verify wrote, because verification
  // works on the same kept part.
  EXPECT_EQ(deletion->VerifiedMessages(), std::vector<Bytes>{"m1"});
}

// A wrapping message part of `category` whose content is `content` (hash over it and 24
// zero bytes unless `hash` is given).
std::shared_ptr<EventPartMessage> Wrapping(MessageCategory category, Bytes content,
                                           std::optional<Bytes> hash = std::nullopt) {
  auto p = std::make_shared<EventPartMessage>();
  p->Category = category;
  p->ChainKnowledge = ChainKnowledgePartial;
  p->Auxiliary.EncryptedContent = std::move(content);
  p->Auxiliary.DeletionToken = Bytes(24, '\0');
  // Reads the content back from the part, since the parameter has been moved from. A given hash
  // replaces only this field, so a case can break the hash while the content stays well formed.
  p->DeletableContentHash =
      hash ? *hash
           : ComputeDeletableContentHash(p->Auxiliary.EncryptedContent, p->Auxiliary.DeletionToken);
  return p;
}

TEST(Unwrapping, Failures) {
  struct Case {
    const char* name;
    std::shared_ptr<EventPartMessage> part;
    // Only the start of the expected text: splitting adds its own detail after
    // "SplitStringToBeSigned failed: ", so the whole text is not compared.
    std::string want;
  };
  // A well-formed policy: a 2-byte category 1, then MaxDays 1 and MaxMessages 2 as 4 bytes each,
  // high byte first.
  const Bytes policy_parts = util::JoinStringToBeSigned({"\x00\x01"s, "\0\0\0\1"s, "\0\0\0\2"s});
  // The rows follow the steps of unwrapping: content hash, split, parser of the wrapped kind.
  // Empty content is let past the hash check, as for a deleted message, but gives the parser too
  // few parts, so it is the parser that refuses it.
  const Case cases[] = {
      {"content not matching its hash",
       Wrapping(MessageCategoryChannelRetentionPolicy, policy_parts, Bytes(32, 'x')),
       "DeletableContentHash doesn't match"},
      {"content not a canonical array", Wrapping(MessageCategoryChannelRetentionPolicy, "5\0\0ab"s),
       "SplitStringToBeSigned failed: "},
      {"too few policy parts",
       Wrapping(MessageCategoryChannelRetentionPolicy,
                util::JoinStringToBeSigned({"\x00\x01"s, "\0\0\0\1"s})),
       "unpackRealEvent: Deserializer paniced"},
      {"a 3-byte MaxDays",
       Wrapping(MessageCategoryChannelRetentionPolicy,
                util::JoinStringToBeSigned({"\x00\x01"s, "\0\0\1"s, "\0\0\0\2"s})),
       "unpackRealEvent: Deserializer paniced"},
      {"empty content, whatever its hash",
       Wrapping(MessageCategoryChannelRetentionPolicy, "", Bytes(32, 'x')),
       "unpackRealEvent: Deserializer paniced"},
      {"deletion count beyond its parts",
       Wrapping(MessageCategoryMessageDeletion,
                util::JoinStringToBeSigned({"\x00\x01"s, "\0\0\0\2"s, "m1"s})),
       "unpackRealEvent: Deserializer paniced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.part->decapsulateMainPart();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want) << got.error().Text();
    // The same through an event's verification.
    Event ev(c.part);
    // The event was never finalized, so the full Verify is not used here; this entry gets to the
    // unwrapping without a hash or signature, and its text keeps the inner error after two
    // prefixes.
    auto verdict = ev.VerifyWithoutHashAndSignature();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().Text(),
              "Decapsulate failed: decapsulateMainPart failed: " + got.error().Text());
  }
}

TEST(Unwrapping, OtherCategoriesStandForThemselves) {
  // Category 3 is unknown to the message rules but still stands for itself here, while 10001 and
  // 10002 are replaced by their inner part.
  for (MessageCategory category : {MessageCategory{1}, MessageCategory{2}, MessageCategory{3}}) {
    // Not even a matching hash is needed to unwrap (the message rules check it).
    auto p = Wrapping(category, "content", Bytes(32, 'x'));
    auto got = p->decapsulateMainPart();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get(), p.get());
  }
}

TEST(Unwrapping, AFailureIsKeptAndReturnedAgain) {
  ChannelWorld w;
  Event ev(Wrapping(MessageCategoryChannelRetentionPolicy, "junk", Bytes(32, 'x')));
  ev.Header.ParentHash = ChannelWorld::kKey;
  w.b.FinalizeOwn(ev);
  auto received = DeserializeEvent(ev.Serialize(), &w.b);
  // Receiving succeeds although the content is junk with a wrong hash, because the message is not
  // unwrapped while it is parsed. The failure appears only when Verify asks for the inner part.
  ASSERT_TRUE(received);

  auto first = received->Verify();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(),
            "Decapsulate failed: decapsulateMainPart failed: DeletableContentHash doesn't match");
  // The kept error itself comes back: nothing is unwrapped again.
  auto kept = received->MainPart->decapsulateMainPart();
  ASSERT_FALSE(kept);
  EXPECT_TRUE(first.error().Is(kept.error()));
  Event copy = *received;  // copies share the main part and its result
  auto second = copy.Verify();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kept.error()));
  EXPECT_EQ(second.error().Text(), first.error().Text());
}

TEST(Unwrapping, ConcurrentCallersGetOneResult) {
  const Bytes policy_parts = util::JoinStringToBeSigned({"\x00\x01"s, "\0\0\0\1"s, "\0\0\0\2"s});
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    auto part = Wrapping(MessageCategoryChannelRetentionPolicy, policy_parts,
                         fails ? std::optional<Bytes>(Bytes(32, 'x')) : std::nullopt);
    constexpr int kCallers = 16;
    // The slots are filled before the threads start, a thread writes only its own, and they are
    // read after the joins, so the vector needs no lock.
    std::vector<Result<std::shared_ptr<const EventPartMain>>> seen(kCallers, Fail("unset"));
    // Holds the threads back until the whole group exists, so that their first calls are likely to
    // overlap instead of running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        seen[i] = part->decapsulateMainPart();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const auto& r : seen) {
      ASSERT_EQ(r.has_value(), !fails);
      if (fails) {
        EXPECT_TRUE(r.error() == seen[0].error());
      } else {
        // The threads must share one part, not equal copies: a deletion part keeps the list of
        // verified messages, and a copy would not show what another caller's verification wrote.
        EXPECT_EQ(r->get(), seen[0]->get());
      }
    }
  }
}

// ---- parsing ----

TEST(MessageParts, ChainKnowledgeAndAttachmentsOnTheWire) {
  for (ChainKnowledge ck : {ChainKnowledgePartial, ChainKnowledgeFull, ChainKnowledgePartialOwn}) {
    SCOPED_TRACE(int{ck});
    auto p = std::make_shared<EventPartMessage>();
    p->Category = MessageCategoryChannelName;
    p->AttachmentHashes = {Bytes(32, 'a'), Bytes(32, 'b')};
    p->DeletableContentHash = Bytes(32, 'h');
    p->ChainKnowledge = ck;
    p->Auxiliary.EncryptedContent = "sealed\0body"s;
    p->Auxiliary.DeletionToken = Bytes(24, 't');
    const auto parts = p->partsAsByteArrays();
    // Category, count, 2 hashes, deletable hash, and chain knowledge unless it is 2.
    ASSERT_EQ(parts.size(), ck == ChainKnowledgeFull ? 5u : 6u);
    EXPECT_EQ(parts[0], "\x00\x02"s);
    EXPECT_EQ(parts[1], "\0\0\0\2"s);
    if (ck != ChainKnowledgeFull) {
      // The index follows from the two attachments: category 0, count 1, hashes 2 and 3, deletable
      // hash 4, chain knowledge 5.
      EXPECT_EQ(parts[5], Bytes(1, char(ck)));
    }

    Event ev(p);
    auto back = DeserializeEvent(ev.Serialize(), nullptr);
    ASSERT_TRUE(back) << back.error().Text();
    const auto* m = back->As<EventPartMessage>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Category, p->Category);
    EXPECT_EQ(m->AttachmentHashes, p->AttachmentHashes);
    EXPECT_EQ(m->DeletableContentHash, p->DeletableContentHash);
    // For ChainKnowledgeFull no part was sent, so the parser has to fill in that value when the
    // part is missing.
    EXPECT_EQ(m->ChainKnowledge, ck);
    EXPECT_EQ(m->Auxiliary.EncryptedContent, p->Auxiliary.EncryptedContent);
    EXPECT_EQ(m->Auxiliary.DeletionToken, p->Auxiliary.DeletionToken);
    EXPECT_EQ(back->Serialize(), ev.Serialize());
  }
}

TEST(MessageParts, Malformed) {
  struct Case {
    const char* name;
    EventPartNewFunc parse;
    std::vector<Bytes> parts;
  };
  const Bytes hash(32, 'h');
  // A category needs 2 bytes and a count or limit 4. A count is checked against the parts that
  // follow, so 2 attachments with a single hash left must fail. The chain knowledge part may be
  // missing but, when present, must hold a byte.
  const Case cases[] = {
      {"message: no parts", newEventPartMessage, {}},
      {"message: 1-byte category", newEventPartMessage, {"\x01"s, "\0\0\0\0"s, hash}},
      {"message: no deletable content hash", newEventPartMessage, {"\0\1"s, "\0\0\0\0"s}},
      {"message: count beyond the parts", newEventPartMessage, {"\0\1"s, "\0\0\0\2"s, hash}},
      {"message: empty chain knowledge part",
       newEventPartMessage,
       {"\0\1"s, "\0\0\0\0"s, hash, ""s}},
      {"deletion: no count", newEventPartMessageDeletion, {"\0\1"s}},
      {"deletion: count beyond the parts", newEventPartMessageDeletion, {"\0\1"s, "\0\0\0\1"s}},
      {"policy: 3-byte MaxMessages",
       newEventPartChannelRetentionPolicy,
       {"\0\1"s, "\0\0\0\1"s, "\0\0\1"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BytesView> views(c.parts.begin(), c.parts.end());
    auto got = c.parse(views);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error() == ErrDeserializerPaniced);
  }
  // Fewer than two auxiliary parts.
  EventPartMessage m;
  const BytesView one[] = {"content"};
  EXPECT_FALSE(m.deserializeAuxiliary(one));
  const BytesView three[] = {"content", "token", "ignored"};
  EXPECT_TRUE(m.deserializeAuxiliary(three));
  EXPECT_EQ(m.Auxiliary.DeletionToken, "token");
}

TEST(MessageParts, PolicyLimitsAreBigEndianTwosComplement) {
  EventPartChannelRetentionPolicy p;
  // 10001 is 0x2711, hence the bytes 27 11; -1 sets all 32 bits. The four different bytes of
  // 0x01020304 would show a swapped order, which -1 could not.
  p.MessageCategory = 10001;
  p.MaxDays = -1;
  p.MaxMessages = 0x01020304;
  EXPECT_EQ(p.partsAsByteArrays(),
            (std::vector<Bytes>{"\x27\x11"s, "\xff\xff\xff\xff"s, "\x01\x02\x03\x04"s}));
}

// ---- ConstructMessageEvent ----

TEST(ConstructMessageEvent, FreshTokenAndMatchingHash) {
  // The two calls have the same arguments, so the token is what makes their content hashes differ.
  auto a = ConstructMessageEvent("author", MessageCategoryRegular, ChainKnowledgePartialOwn,
                                 "content", {"att"}, "parent", "prev", true);
  auto b = ConstructMessageEvent("author", MessageCategoryRegular, ChainKnowledgePartialOwn,
                                 "content", {"att"}, "parent", "prev", true);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  const auto* pa = a->As<EventPartMessage>();
  const auto* pb = b->As<EventPartMessage>();
  ASSERT_NE(pa, nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pa->Auxiliary.DeletionToken.size(), 24u);
  EXPECT_NE(pa->Auxiliary.DeletionToken, pb->Auxiliary.DeletionToken);
  EXPECT_NE(pa->DeletableContentHash, pb->DeletableContentHash);
  EXPECT_EQ(pa->DeletableContentHash,
            ComputeDeletableContentHash("content", pa->Auxiliary.DeletionToken));
  EXPECT_EQ(pa->Category, MessageCategoryRegular);
  EXPECT_EQ(pa->ChainKnowledge, ChainKnowledgePartialOwn);
  EXPECT_EQ(pa->AttachmentHashes, std::vector<Bytes>{"att"});
  EXPECT_EQ(pa->Auxiliary.EncryptedContent, "content");
  EXPECT_EQ(a->Header.AuthorHash, "author");
  EXPECT_EQ(a->Header.ParentHash, "parent");
  EXPECT_EQ(a->Header.PrevHash, "prev");
  // A new event is unfinished: it has no creation time, header auxiliary, footer or backend yet,
  // and these are left to the caller.
  EXPECT_EQ(a->Header.ClientCreationTime, 0u);
  EXPECT_EQ(a->Header.Auxiliary, EventHeaderAuxiliary{});
  EXPECT_EQ(a->Footer, EventFooter{});
  EXPECT_EQ(a->GetBackend(), nullptr);
}

Result<token::Token> BrokenSource() { return Fail("random source closed"); }

TEST(ConstructMessageEvent, TokenFailureIsReturnedWithoutTheFlag) {
  // The last argument but one decides what a token failure does: false returns the error, true, in
  // the death test below, ends the process. In neither case does the caller get an event.
  auto ev = ConstructMessageEvent("", MessageCategoryRegular, ChainKnowledgeFull, "c", {}, "p", "",
                                  false, BrokenSource);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(),
            "critical: constructMessageEvent token.New() failed: random source closed");
}

TEST(ConstructMessageEventDeathTest, TokenFailureEndsTheProcessWithTheFlag) {
  // The threadsafe style starts the test program afresh for the child process instead of carrying
  // on after a fork, which matters as other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, hence the escaped parentheses after New.
  EXPECT_DEATH((void)ConstructMessageEvent("", MessageCategoryRegular, ChainKnowledgeFull, "c", {},
                                           "p", "", true, BrokenSource),
               "critical: constructMessageEvent token.New\\(\\) failed: random source closed");
}

// ---- the kind table ----

TEST(KindTable, HoldsExactlyTheTwentyKinds) {
  const std::set<std::string_view> want = {
      kinds::EventHeader,
      kinds::EventPartServer,
      kinds::EventPartAccount,
      kinds::EventPartAccountKeyRing,
      kinds::EventPartDevice,
      kinds::EventPartProfile,
      kinds::EventPartPeerKeyRingVerification,
      kinds::EventPartSecureExchange,
      kinds::EventPartOrg,
      kinds::EventPartOrgMemberEvent,
      kinds::EventPartOrgJoinRequest,
      kinds::EventPartAutoAddToChannel,
      kinds::EventPartChannel,
      kinds::EventPartChannelMemberEvent,
      kinds::EventPartChannelHWM,
      kinds::EventPartChannelSessionKey,
      kinds::EventPartChannelSessionKeyShare,
      kinds::EventPartMessage,
      kinds::EventPartMessageDeletion,
      kinds::EventPartChannelRetentionPolicy,
  };
  // A set drops duplicates, so a size of 20 means that the listed names differ from one another.
  // KindNames() is likewise counted before it goes into a set, so that a kind listed twice is
  // noticed.
  ASSERT_EQ(want.size(), 20u);
  const auto names = KindNames();
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), want);
  // Each parser makes a part of its own kind (the header kind's name is "EventHeader").
  for (std::string_view name : want) {
    SCOPED_TRACE(std::string(name));
    EventPartNewFunc parse = FindEventPartNewFunc(name);
    ASSERT_NE(parse, nullptr);
    // A count made of zero bytes reads as 0, so a parser asks for no further parts, and 8 bytes
    // are wide enough for the 2-byte and 4-byte numbers.
    std::vector<Bytes> parts(12, Bytes(8, '\0'));  // enough zero parts for every kind
    std::vector<BytesView> views(parts.begin(), parts.end());
    auto part = parse(views);
    ASSERT_TRUE(part) << part.error().Text();
    EXPECT_EQ((*part)->eventType(), name);
  }
}

}  // namespace
}  // namespace quor::events
