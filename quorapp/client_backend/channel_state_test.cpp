// The state queries of a channel: unread count, chain knowledge, member events and session
// keys at a time, the newest message of a category, and key rotation after removals.

#include "quorapp/client_backend/hex_text.h"
#include "quorlib/quorerr/no_rows.h"
#include "testing/store/views_fixture.h"

#include <gtest/gtest.h>

#include <tuple>

namespace quor::client_backend {
namespace {

using namespace testing;

// Stores channels, messages, member events and session keys through the fixture, then checks what
// the channel rows and the backend answer about them. Where a case needs rows of its own, the test
// counts n up and makes a new channel from it, so rows of one case cannot reach the answer of
// another. Ids come from a number and a tag character, and the tag keeps kinds of rows apart.
// Three tests ask, store more rows and ask the same channel again, so an answer kept from the
// first time would show up as a failure.
class ChannelStateTest : public ViewsFixture {
 protected:
  void SetUp() override {
    ViewsFixture::SetUp();
    Store(MakeOrg(kOrg));
  }
  // A channel of the organisation `org`.
  std::shared_ptr<ChannelRow> Channel(int n, BytesView org) {
    Store(MakeChannel(Id(n, 'c'), org));
    // Reads the row back by its hash, so the tests work on the row the backend hands out and not
    // on the one made for storing.
    return *backend_->FindChannelRowByHash(Id(n, 'c'));
  }
  // Stores the messages in one write of their channel.
  void StoreMessages(BytesView channel, const std::vector<std::shared_ptr<MessageRow>>& messages) {
    InChannelWrite(channel, [&](WriteTx& tx) {
      for (const auto& m : messages) {
        auto stored = internals().storeRow(tx, m);
        // A failed ASSERT leaves just this lambda: the remaining messages are not stored, but the
        // calling test goes on.
        ASSERT_TRUE(stored) << stored.error().Text();
      }
    });
  }
  // `count` regular messages of `channel` with creation times 10, 20, ...; ids tagged `tag`.
  static std::vector<std::shared_ptr<MessageRow>> Messages(BytesView channel, int count, char tag) {
    std::vector<std::shared_ptr<MessageRow>> out;
    // Counting starts at 1, so message i sits at index i - 1 with time 10 * i: the first has id 1
    // and time 10. Callers rely on this to name a marked message by its number.
    for (int i = 1; i <= count; ++i) out.push_back(MakeMessage(channel, Id(i, tag), 10u * i));
    return out;
  }
  void Marker(BytesView channel, BytesView message) {
    auto hwm = std::make_shared<ChannelHWMRow>();
    hwm->Id = Id(channel[0], 'w');
    hwm->Parent = Bytes(channel);
    hwm->Message = Bytes(message);
    // The marker's own time is earlier than that of the messages counted here, so a count that
    // starts later can come only from the message the marker names.
    hwm->Creation_time = 1;
    Store(hwm);
  }

  const Bytes kOrg = Id(1, 'g');
};

// The count stops at 101, which therefore stands for "more than 100": 150 unread messages and 140
// after a marker both give 101. A marker whose message is not stored gives 0, although 20 messages
// are there.
TEST_F(ChannelStateTest, UnreadCountCountsRegularMessagesAfterTheMarkerUpTo101) {
  struct Case {
    const char* name;
    int messages;
    int marked;  // 0: no marker; -1: a marker naming a message that is not stored
    int want;
  } cases[] = {
      {"none", 0, 0, 0},
      {"100 unread", 100, 0, 100},
      {"150 unread", 150, 0, 101},
      {"10 after", 20, 10, 10},
      {"all read", 20, 20, 0},
      {"140 after", 150, 10, 101},
      {"retained away", 20, -1, 0},
  };
  // The cases use channels 11 to 17 and the message tags 'L' to 'R', so neither channels nor
  // message ids repeat between cases.
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Channel(++n, kOrg);
    auto messages = Messages(channel->Id, c.messages, static_cast<char>('A' + n));
    // Neither another category nor a message of the marked one's time counts.
    messages.push_back(MakeMessage(channel->Id, Id(999, static_cast<char>('A' + n)), 15, 2));
    if (c.marked > 0) {
      // Has the same time as the marked message under another id. In "10 after" both are at 100,
      // and the count stays at messages 11 to 20, with times 110 to 200. The category 2 message
      // matters in "100 unread", where counting it would give 101.
      messages.push_back(
          MakeMessage(channel->Id, Id(998, static_cast<char>('A' + n)), 10u * c.marked));
    }
    StoreMessages(channel->Id, messages);
    if (c.marked > 0) Marker(channel->Id, Id(c.marked, static_cast<char>('A' + n)));
    if (c.marked < 0) Marker(channel->Id, Id(12345, 'z'));
    auto count = backend_->UnreadCount(*channel);
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(*count, c.want);
  }
}

// The first stored message decides first: without a predecessor the chain is whole, whoever wrote
// in it, and an empty channel counts as whole too. Just when the start is absent does it matter
// whether the account wrote one of the stored messages.
TEST_F(ChannelStateTest, ChainKnowledgeFromTheFirstStoredMessage) {
  struct Case {
    const char* name;
    bool any_message;
    bool first_has_prev;
    bool account_wrote;
    events::ChainKnowledge want;
  } cases[] = {
      {"empty channel", false, false, false, events::ChainKnowledgeFull},
      {"whole chain", true, false, true, events::ChainKnowledgeFull},
      {"partial, own message", true, true, true, events::ChainKnowledgePartialOwn},
      {"partial, none own", true, true, false, events::ChainKnowledgePartial},
  };
  AddAccount(kMe, "me", true);
  auto me = *backend_->FindAccountRowByHash(kMe);
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = Channel(++n, kOrg);
    if (c.any_message) {
      auto messages = Messages(channel->Id, 3, static_cast<char>('A' + n));
      // Names a message that is not stored: this case's ids are 1 to 3 under a tag of its own. The
      // stored chain thus begins in the middle.
      if (c.first_has_prev) messages[0]->Prev = Id(77, 'm');
      messages[0]->Author = kOther;
      // The account's message is the second one, so looking at the author of the first or the
      // newest message would not find it.
      messages[1]->Author = c.account_wrote ? kMe : kOther;
      messages[2]->Author = kOther;
      StoreMessages(channel->Id, messages);
    }
    auto knowledge = backend_->ChainKnowledge(*channel, events::MessageCategoryRegular, *me);
    ASSERT_TRUE(knowledge) << knowledge.error().Text();
    EXPECT_EQ(*knowledge, c.want);
  }
  // Channel 30 is empty, which gives full knowledge for the regular category; another category is
  // refused before that answer can be given.
  auto other =
      backend_->ChainKnowledge(*Channel(30, kOrg), events::MessageCategoryChannelName, *me);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "Only Category Regular supported");
}

TEST_F(ChannelStateTest, TheNewestMessageOfACategory) {
  auto channel = Channel(2, kOrg);
  auto hash = channel->LastMessageHash(events::MessageCategoryRegular);
  ASSERT_FALSE(hash);
  // rfind with position 0 tests for a prefix, so the text of the innermost error stays open.
  EXPECT_EQ(hash.error().Text().rfind("LastMessageRow failed: LatestMessageInChannelForCategory(" +
                                          LowerHex(channel->Id) + ",1) failed: ",
                                      0),
            0u)
      << hash.error().Text();
  // The not-found kind survives both wrappings, which lets a caller tell an empty category from a
  // failed read.
  EXPECT_TRUE(quorerr::IsNotFound(hash.error()));
  // Both at once: the same error.
  auto none = channel->LastMessage(events::MessageCategoryRegular);
  // There are two layers: the outer value is present even for an empty channel, and the inner
  // result carries the error.
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().Text(), hash.error().Text());
  EXPECT_TRUE(quorerr::IsNotFound(none->error()));

  // Message 3 is the newest of all at 400 but has category 2, so the regular category has to
  // answer message 2 at 300. The lookups above failed on this same channel, and that failure must
  // not be remembered.
  StoreMessages(channel->Id, {MakeMessage(channel->Id, Id(1, 'm'), 200),
                              MakeMessage(channel->Id, Id(2, 'm'), 300),
                              MakeMessage(channel->Id, Id(3, 'm'), 400, 2)});
  EXPECT_EQ(*channel->LastMessageHash(events::MessageCategoryRegular), Id(2, 'm'));
  EXPECT_EQ(*channel->LastMessageCreationTime(events::MessageCategoryRegular), 300u);
  EXPECT_EQ(*channel->LastMessageHash(events::MessageCategoryChannelName), Id(3, 'm'));
  for (auto [category, id, time] :
       {std::tuple{events::MessageCategoryRegular, Id(2, 'm'), 300u},
        std::tuple{events::MessageCategoryChannelName, Id(3, 'm'), 400u}}) {
    auto both = channel->LastMessage(category);
    ASSERT_TRUE(both.has_value() && *both) << category;
    EXPECT_EQ((*both)->hash, id);
    EXPECT_EQ((*both)->creationTime, time);
  }
}

// A member who joined at 100 and was removed at 200.
TEST_F(ChannelStateTest, AMembersEventAtATime) {
  auto channel = Channel(3, kOrg);
  Store(MakeMember(Id(1, 'e'), channel->Id, kMe, 100));
  auto removal = MakeMember(Id(2, 'e'), channel->Id, kMe, 200);
  removal->State = "b";
  Store(removal);
  // Another account's event falls between the two: asked at 150, the lookup must still answer the
  // join of kMe at 100.
  Store(MakeMember(Id(3, 'e'), channel->Id, kOther, 150));
  auto me = MakeAccount(kMe);

  // The time is inclusive: 100 already finds the join and 200 the removal, while 99 comes before
  // both. A removal is an event like the join and is returned, not treated as absence.
  struct Case {
    uint64_t t;
    Bytes want;
  } cases[] = {
      {99, ""}, {100, Id(1, 'e')}, {150, Id(1, 'e')}, {200, Id(2, 'e')}, {900, Id(2, 'e')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    auto event = channel->ChannelMemberEventAtTime(*me, c.t);
    if (c.want.empty()) {
      ASSERT_FALSE(event);
      EXPECT_EQ(event.error().Text(), "No such event: " + LowerHex(channel->Id) + " 99");
      EXPECT_TRUE(quorerr::IsNotFound(event.error()));
    } else {
      ASSERT_TRUE(event) << event.error().Text();
      EXPECT_EQ((*event)->GetHash(), c.want);
    }
  }
  // A new event of the member is seen by the next lookup.
  Store(MakeMember(Id(4, 'e'), channel->Id, kMe, 300));
  EXPECT_EQ((*channel->ChannelMemberEventAtTime(*me, 900))->GetHash(), Id(4, 'e'));
  EXPECT_EQ((*channel->LastMemberEvent())->GetHash(), Id(4, 'e'));
  // The newest event is now the one at 300, which is no removal, so the removal at 200 no longer
  // counts.
  EXPECT_TRUE((*backend_->LastMemberEventRow(*channel))->IsActive());
}

// The last-stored row created at or before the time, by storage order.
TEST_F(ChannelStateTest, TheChannelsMemberEventAndSessionKeyAtATime) {
  auto channel = Channel(4, kOrg);
  EXPECT_TRUE(quorerr::IsNotFound(channel->LatestSessionKey().error()));
  EXPECT_TRUE(quorerr::IsNotFound(channel->LastMemberEvent().error()));
  Store(MakeSessionKey(Id(1, 'y'), channel->Id, 100));
  Store(MakeSessionKey(Id(2, 'y'), channel->Id, 300));
  Store(MakeSessionKey(Id(3, 'y'), channel->Id, 200));  // stored last, created earlier
  Store(MakeMember(Id(1, 'e'), channel->Id, kMe, 300));
  Store(MakeMember(Id(2, 'e'), channel->Id, kOther, 200));

  // At 250, keys 1 and 3 are old enough and key 3 was stored later. At 300 key 2 qualifies as well
  // and has the latest creation time, yet key 3 still wins by storage order. Member event 2 beats
  // event 1 at 300 for the same reason.
  struct Case {
    uint64_t t;
    Bytes key, member;
  } cases[] = {{99, "", ""},
               {100, Id(1, 'y'), ""},
               {250, Id(3, 'y'), Id(2, 'e')},
               {300, Id(3, 'y'), Id(2, 'e')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    auto key = channel->SessionKeyAtTime(c.t);
    auto member = channel->LastChannelMemberEventAtTime(c.t);
    if (c.key.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Text(), "Wrong number or rows: 0");
    } else {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ((*key)->GetHash(), c.key);
    }
    if (c.member.empty()) {
      ASSERT_FALSE(member);
      EXPECT_TRUE(quorerr::IsNotFound(member.error()));
    } else {
      ASSERT_TRUE(member) << member.error().Text();
      EXPECT_EQ((*member)->GetHash(), c.member);
    }
  }
  // The lookups above cached the channel's keys; a key stored after them is seen.
  Store(MakeSessionKey(Id(4, 'y'), channel->Id, 400));
  EXPECT_EQ((*channel->SessionKeyAtTime(500))->GetHash(), Id(4, 'y'));
  // Key 4 is stored last but created at 400, so a lookup at 300 must pass over it.
  EXPECT_EQ((*channel->SessionKeyAtTime(300))->GetHash(), Id(3, 'y'));
  EXPECT_EQ((*channel->GetParent())->GetHash(), kOrg);
  EXPECT_EQ(backend_->GetMessageSchema(*channel),
            "channel_" + std::string(kFixtureStorageName) + "_" + LowerHex(channel->Id));
}

// Events of one channel and its organisation, in storage order: a channel member event
// ('c'), an organisation member event ('o') or the session key ('k'), which names the
// channel and organisation events stored last before it.
struct Step {
  char kind;
  int account;  // 1, 2 or 3
  // "b" is a removal. A step {'k'} leaves the account 0 and this pointer null, which works because
  // the key branch reads neither; the other kinds must give a state.
  const char* state;
};

struct RotationCase {
  const char* name;
  std::vector<Step> steps;
  bool want;
  // Makes the key name two events that are not stored. With no known point to start from, later
  // removals do not ask for a rotation, and the answer is false and not an error.
  bool key_names_unknown_events = false;
};

// What counts is the newest event of a member after the events the key names: a removal followed
// by a new "m" asks for nothing. A removal from the organisation counts if the account is still a
// member of the channel; one that had left the channel before the key does not matter.
TEST_F(ChannelStateTest, KeyRotationAfterARemovalFromTheChannelOrTheOrganisation) {
  const RotationCase cases[] = {
      {"nothing after the key", {{'c', 1, "a"}, {'c', 2, "m"}, {'o', 2, "m"}, {'k'}}, false},
      {"removed from the channel after", {{'c', 2, "m"}, {'k'}, {'c', 2, "b"}}, true},
      {"removed from the channel before", {{'c', 2, "m"}, {'c', 2, "b"}, {'k'}}, false},
      {"removed and added again after",
       {{'c', 2, "m"}, {'k'}, {'c', 2, "b"}, {'c', 2, "m"}},
       false},
      {"removed from the organisation after",
       {{'c', 3, "m"}, {'o', 3, "m"}, {'k'}, {'o', 3, "b"}},
       true},
      {"removed from the organisation before", {{'c', 3, "m"}, {'o', 3, "b"}, {'k'}}, false},
      {"removed from the organisation, no channel member",
       {{'c', 3, "m"}, {'c', 3, "b"}, {'o', 3, "m"}, {'k'}, {'o', 3, "b"}},
       false},
      {"key names no stored event",
       {{'c', 2, "m"}, {'o', 2, "m"}, {'k'}, {'c', 2, "b"}, {'o', 2, "b"}},
       false,
       true},
  };
  int n = 40;
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case has its own organisation because accounts 1 to 3 recur: organisation events of an
    // earlier case would otherwise count in this one.
    Bytes org = Id(n, 'g');
    Store(MakeOrg(org));
    auto channel = Channel(n, org);
    Bytes last_channel_event, last_org_event;
    int i = 0;
    for (const Step& s : c.steps) {
      ++i;
      // Unique over all cases while a case has fewer than 100 steps: the second step of case 41
      // gets 4102.
      Bytes id = Id(n * 100 + i, s.kind);
      Bytes account = Id(s.account, 'a');
      if (s.kind == 'c') {
        auto e = MakeMember(id, channel->Id, account, 10u * i);
        e->State = s.state;
        Store(e);
        last_channel_event = id;
      } else if (s.kind == 'o') {
        auto e = std::make_shared<OrgMemberEventRow>();
        e->Id = id;
        e->Parent = org;
        e->Account = account;
        e->State = s.state;
        e->Creation_time = 10u * i;
        Store(e);
        last_org_event = id;
      } else {
        auto key = MakeSessionKey(id, channel->Id, 10u * i);
        // Holds the events stored so far, since the steps run in order; it stays empty if none
        // came before the key, as for the organisation event in "removed from the channel after".
        key->Last_channel_member_event =
            c.key_names_unknown_events ? Id(1, 'x') : last_channel_event;
        key->Last_org_member_event = c.key_names_unknown_events ? Id(2, 'x') : last_org_event;
        Store(key);
      }
    }
    auto rotate = backend_->NeedKeyRotation(*channel);
    ASSERT_TRUE(rotate) << rotate.error().Text();
    EXPECT_EQ(*rotate, c.want);
  }

  // A channel without a session key gives an error, not false, so callers have to handle it apart
  // from "no rotation needed".
  auto keyless = backend_->NeedKeyRotation(*Channel(99, kOrg));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().Text().rfind("LatestSessionKeyRow failed: ", 0), 0u);
}

}  // namespace
}  // namespace quor::client_backend
