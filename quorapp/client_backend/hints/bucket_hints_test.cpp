// Gathering server hints against a fake store whose every record has its own hint.

#include "quorapp/client_backend/hints/bucket_hints.h"

#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/device.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/events/secure_exchange.h"
#include "quorlib/events/server.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/quorerr/no_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quor::client_backend {
namespace {

using namespace events;
using quorhints::ServerHints;

// ---- a fake store ----

// One stored record. `parent` is its parent's hash, `author` its author key ring; a
// message's `parent` is its session key and `channel` its channel.
struct Rec {
  // Get compares this with the kind a lookup asks for, so a hash stored under one kind is not
  // found under another.
  std::string kind;
  Bytes parent;
  Bytes author;
  // FindMessageByHash is the one lookup that reads this. A message carries its channel directly,
  // so the check does not go through its session key.
  Bytes channel;
};

// Declared early because the views keep a pointer to the store, while the store's lookups build
// the views.
class FakeStore;

// The view methods that have no data behind them answer with the same error as a lookup that
// misses, so callers see an ordinary absent row.
Result<void> NoRowsVoid() { return Fail(quorerr::ErrNoRows); }
template <class T>
ViewResult<T> NoRows() {
  return Fail(quorerr::ErrNoRows);
}

// The part every fake view shares: its hash, and the hint "hint:<hash>".
template <class V>
class FakeView : public V {
 public:
  // Views keep the raw store pointer and resolve parents and authors through it later, so the
  // store must outlive them and stay at its address. World returns its store before any lookup is
  // made, so no view points to the local one.
  FakeView(FakeStore* s, Bytes hash, Rec rec)
      : s_(s), hash_(std::move(hash)), rec_(std::move(rec)) {}
  Bytes GetHash() const override { return hash_; }
  // Derived from the hash, so record K carries hint:K and Keys can tell when a hint is filed under
  // the wrong hash.
  Bytes GetServerHint() const override { return "hint:" + hash_; }

 protected:
  FakeStore* s_;
  Bytes hash_;
  Rec rec_;
};

// A Backend over one map of records. Its lookups go through Find, which applies the injected
// errors and returns a fresh view holding a copy of the record. Views call back into the same
// lookups for their parents and authors, so an error injected later also hits relations followed
// from a view obtained earlier.
class FakeStore final : public Backend {
 public:
  // Putting a hash twice replaces the first record. Parents and authors are stored as bare hashes
  // and are not checked here; a dangling one shows up as ErrNoRows when a view follows it.
  void Put(Bytes hash, std::string kind, Bytes parent = "", Bytes author = "", Bytes channel = "") {
    recs_[std::move(hash)] =
        Rec{std::move(kind), std::move(parent), std::move(author), std::move(channel)};
  }
  // Every lookup fails with `err` while it is set.
  std::optional<Error> failure;
  // Lookups of these hashes fail with the error given.
  std::map<Bytes, Error> broken;

  Result<void> FinalizeEvent(Event&) override { return Fail("not signing"); }
  // The lookups are defined below the view classes, because Find creates the view and needs its
  // type complete.
  ViewResult<events::Account> FindAccountByHash(BytesView h) override;
  ViewResult<events::AccountKeyRing> FindAccountKeyRingByHash(BytesView h) override;
  ViewResult<events::Channel> FindChannelByHash(BytesView h) override;
  ViewResult<events::ChannelMemberEvent> FindChannelMemberEventByHash(BytesView h) override;
  ViewResult<events::ChannelSessionKey> FindChannelSessionKeyByHash(BytesView h) override;
  ViewResult<events::Message> FindMessageByHash(BytesView h, BytesView channel) override;
  ViewResult<events::Org> FindOrgByHash(BytesView h) override;
  ViewResult<events::OrgMemberEvent> FindOrgMemberEventByHash(BytesView h) override;
  ViewResult<events::Server> FindServerByHash(BytesView h) override;
  bool IsServer() const override { return false; }

  // The record `h` of `kind`, or nullopt.
  std::optional<Rec> Get(BytesView h, std::string_view kind) const {
    // An absent hash and a hash of another kind give the same answer: asking for K as a channel
    // yields nullopt, just like asking for a hash that was not stored.
    auto it = recs_.find(Bytes(h));
    if (it == recs_.end() || it->second.kind != kind) return std::nullopt;
    return it->second;
  }
  // A view V of the record `h` of `kind`; the injected failure or ErrNoRows.
  template <class V, class Impl>
  ViewResult<V> Find(BytesView h, std::string_view kind) {
    // The order matters: the store-wide failure hides everything else, then a broken hash fails
    // whatever its kind and even when its record exists, and what remains is an ordinary hit or
    // ErrNoRows.
    if (failure) return Fail(*failure);
    if (auto b = broken.find(Bytes(h)); b != broken.end()) return Fail(b->second);
    auto r = Get(h, kind);
    if (!r) return NoRows<V>();
    // Built as Impl but handed out as the interface V, with the store pointer the view needs for
    // its own lookups.
    return std::shared_ptr<V>(std::make_shared<Impl>(this, Bytes(h), *r));
  }

 private:
  // Keyed by hash alone, so two kinds cannot share a hash; World gives every record its own name
  // for that reason.
  std::map<Bytes, Rec> recs_;
};

// Follows no links, so the shared hash and hint are all it needs.
class ServerV final : public FakeView<events::Server> {
  using FakeView::FakeView;
};
class AccountV final : public FakeView<events::Account> {
 public:
  using FakeView::FakeView;
  // Rec holds no times and no latest key ring, so both key ring queries of an account report not
  // found.
  ViewResult<events::AccountKeyRing> AccountKeyRingAtTime(uint64_t) const override {
    return NoRows<events::AccountKeyRing>();
  }
  ViewResult<events::Server> GetParent() const override {
    return s_->FindServerByHash(rec_.parent);
  }
  std::string GetUsername() const override { return "user"; }
  ViewResult<events::AccountKeyRing> LatestKeyRing() const override {
    return NoRows<events::AccountKeyRing>();
  }
};
class KeyRingV final : public FakeView<events::AccountKeyRing> {
 public:
  using FakeView::FakeView;
  // The step from a key ring to its account: KB leads to B, while K and Kprev both lead to A.
  ViewResult<events::Account> GetParent() const override {
    return s_->FindAccountByHash(rec_.parent);
  }
  // Ownership and signatures are not modelled. Code that checked either through this view would
  // get an error, not a pass.
  Result<void> IsMyKeyRing() const override { return NoRowsVoid(); }
  Result<void> VerifySignature(std::span<const Bytes>, BytesView) const override {
    return NoRowsVoid();
  }
};
class OrgV final : public FakeView<events::Org> {
 public:
  using FakeView::FakeView;
  // The author is a key ring, not an account; reaching the account takes a further GetParent on
  // the result.
  ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override {
    return s_->FindAccountKeyRingByHash(rec_.author);
  }
  ViewResult<events::Server> GetParent() const override {
    return s_->FindServerByHash(rec_.parent);
  }
  ViewResult<events::OrgMemberEvent> LastMemberEvent() const override {
    return NoRows<events::OrgMemberEvent>();
  }
  ViewResult<events::OrgMemberEvent> LastOrgMemberEventAtTime(uint64_t) const override {
    return NoRows<events::OrgMemberEvent>();
  }
  ViewResult<events::OrgMemberEvent> OrgMemberEventAtTime(const events::Account&,
                                                          uint64_t) const override {
    return NoRows<events::OrgMemberEvent>();
  }
};
class OrgMemberV final : public FakeView<events::OrgMemberEvent> {
 public:
  using FakeView::FakeView;
  ViewResult<events::Org> GetParent() const override { return s_->FindOrgByHash(rec_.parent); }
  Result<uint64_t> GetServerCreationTime() const override { return uint64_t{1}; }
  std::string GetState() const override { return "m"; }
};
class ChannelV final : public FakeView<events::Channel> {
 public:
  using FakeView::FakeView;
  ViewResult<events::ChannelMemberEvent> ChannelMemberEventAtTime(const events::Account&,
                                                                  uint64_t) const override {
    return NoRows<events::ChannelMemberEvent>();
  }
  ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override {
    return s_->FindAccountKeyRingByHash(rec_.author);
  }
  // The second hop for a channel member event: its parent C leads to org O here, so an unknown
  // channel leaves the org out as well.
  ViewResult<events::Org> GetParent() const override { return s_->FindOrgByHash(rec_.parent); }
  ViewResult<events::ChannelMemberEvent> LastChannelMemberEventAtTime(uint64_t) const override {
    return NoRows<events::ChannelMemberEvent>();
  }
  ViewResult<events::ChannelMemberEvent> LastMemberEvent() const override {
    return NoRows<events::ChannelMemberEvent>();
  }
  Result<uint64_t> LastMessageCreationTime(MessageCategory) const override {
    return Fail(quorerr::ErrNoRows);
  }
  Result<Bytes> LastMessageHash(MessageCategory) const override { return Fail(quorerr::ErrNoRows); }
  ViewResult<events::ChannelSessionKey> LatestSessionKey() const override {
    return NoRows<events::ChannelSessionKey>();
  }
  ViewResult<events::ChannelSessionKey> SessionKeyAtTime(uint64_t) const override {
    return NoRows<events::ChannelSessionKey>();
  }
};
class ChannelMemberV final : public FakeView<events::ChannelMemberEvent> {
 public:
  using FakeView::FakeView;
  ViewResult<events::Channel> GetParent() const override {
    return s_->FindChannelByHash(rec_.parent);
  }
  Result<uint64_t> GetServerCreationTime() const override { return uint64_t{1}; }
  std::string GetState() const override { return "m"; }
};
class SessionKeyV final : public FakeView<events::ChannelSessionKey> {
 public:
  using FakeView::FakeView;
  // The share cases depend on this hop: SK is stored with author KB, so a share of SK leads to KB
  // and then to B.
  ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override {
    return s_->FindAccountKeyRingByHash(rec_.author);
  }
  ViewResult<events::Channel> GetParent() const override {
    return s_->FindChannelByHash(rec_.parent);
  }
};
class MessageV final : public FakeView<events::Message> {
 public:
  using FakeView::FakeView;
  ViewResult<events::Account> GetAccount() const override { return NoRows<events::Account>(); }
  // Leads from a message to its session key and from there to the channel; the record's own
  // channel field plays no part in it.
  ViewResult<events::ChannelSessionKey> GetParent() const override {
    return s_->FindChannelSessionKeyByHash(rec_.parent);
  }
};

// Each of these definitions ties an interface to its fake view and to a kind string. That string
// must equal the one World passes to Put, or the record is not found.
ViewResult<events::Account> FakeStore::FindAccountByHash(BytesView h) {
  return Find<events::Account, AccountV>(h, "account");
}
ViewResult<events::AccountKeyRing> FakeStore::FindAccountKeyRingByHash(BytesView h) {
  return Find<events::AccountKeyRing, KeyRingV>(h, "keyring");
}
ViewResult<events::Channel> FakeStore::FindChannelByHash(BytesView h) {
  return Find<events::Channel, ChannelV>(h, "channel");
}
ViewResult<events::ChannelMemberEvent> FakeStore::FindChannelMemberEventByHash(BytesView h) {
  return Find<events::ChannelMemberEvent, ChannelMemberV>(h, "channel_member");
}
ViewResult<events::ChannelSessionKey> FakeStore::FindChannelSessionKeyByHash(BytesView h) {
  return Find<events::ChannelSessionKey, SessionKeyV>(h, "session_key");
}
ViewResult<events::Message> FakeStore::FindMessageByHash(BytesView h, BytesView channel) {
  // Read before Find to compare channels: X asked for in C gives ErrNoRows although it is stored.
  // A store-wide failure skips the comparison so that Find returns that error. A broken hash does
  // not skip it, so the error set for M1 appears because M1 is asked for in C, its own channel.
  auto r = Get(h, "message");
  if (!failure && r && r->channel != channel) return NoRows<events::Message>();
  return Find<events::Message, MessageV>(h, "message");
}
ViewResult<events::Org> FakeStore::FindOrgByHash(BytesView h) {
  return Find<events::Org, OrgV>(h, "org");
}
ViewResult<events::OrgMemberEvent> FakeStore::FindOrgMemberEventByHash(BytesView h) {
  return Find<events::OrgMemberEvent, OrgMemberV>(h, "org_member");
}
ViewResult<events::Server> FakeStore::FindServerByHash(BytesView h) {
  return Find<events::Server, ServerV>(h, "server");
}

// ---- the stored world ----
//
// Server S; author account A with key ring K; member account B with key ring KB; org O by
// K; org member events OM, OMprev; channel C of O; channel member events CM, CMprev;
// session keys SK (by KB) and SKprev of C; messages M1 M2 M3 Mprev in C; a message X of
// another channel; the previous key ring Kprev of A.
FakeStore World() {
  // The calls may come in any order, since links are resolved at lookup time.
  FakeStore s;
  s.Put("S", "server");
  s.Put("A", "account", "S");
  s.Put("K", "keyring", "A");
  s.Put("Kprev", "keyring", "A");
  s.Put("B", "account", "S");
  s.Put("KB", "keyring", "B");
  s.Put("O", "org", "S", "K");
  // Member events are stored without an author because their views offer no way to ask for one.
  // The author hints expected in the cases come from the new event's header.
  s.Put("OM", "org_member", "O");
  s.Put("OMprev", "org_member", "O");
  s.Put("C", "channel", "O", "K");
  s.Put("CM", "channel_member", "C");
  s.Put("CMprev", "channel_member", "C");
  // SK is by KB while new events default to author K, so the hints of the session key's author can
  // be told apart from those of the event's author.
  s.Put("SK", "session_key", "C", "KB");
  s.Put("SKprev", "session_key", "C", "K");
  // Mprev is stored in C too, because a previous message is looked up in the channel of the
  // session key.
  for (const char* m : {"M1", "M2", "M3", "Mprev"}) s.Put(m, "message", "SK", "", "C");
  s.Put("X", "message", "SK", "", "other channel");
  return s;
}

// Builds a new event that is not in the store. The arguments run fill, parent, previous, author,
// so a case that names another author must pass the previous hash as well, as
// MessageOfUnknownAuthor does. The default author K is stored, which keeps the author lookup from
// failing in cases about something else.
template <class Part>
Event Ev(std::function<void(Part&)> fill = nullptr, Bytes parent = "", Bytes prev = "",
         Bytes author = "K") {
  auto part = std::make_shared<Part>();
  // Without fill the main part keeps its default fields, which is enough for kinds whose hints
  // come from the header alone.
  if (fill) fill(*part);
  EventHeader h;
  h.ParentHash = std::move(parent);
  h.PrevHash = std::move(prev);
  h.AuthorHash = std::move(author);
  return Event(std::move(part), std::move(h));
}

// The keys of the map, sorted, each checked to carry its own hint.
std::set<std::string> Keys(const ServerHints& hints) {
  std::set<std::string> keys;
  for (const auto& [hash, hint] : hints.entries()) {
    // A non-fatal check: a wrong hint is reported, yet the keys are still collected for the
    // comparison in the test.
    EXPECT_EQ(hint, "hint:" + hash);
    keys.insert(hash);
  }
  return keys;
}

struct HintCase {
  const char* name;
  // A factory, so each event is built inside the running test and not while the table is set up.
  std::function<Event()> event;
  std::set<std::string> keys;  // the map after success, or the entries added before the error
  // Set where a required lookup finds no row. The test then accepts just a not-found error, so a
  // failure for another reason still breaks the case.
  bool fails = false;
};

class GatherHintsTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(GatherHintsTest, AddsTheRowsOfItsKind) {
  FakeStore store = World();
  ServerHints hints;
  auto r = GatherHints(store, GetParam().event(), hints);
  if (GetParam().fails) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(quorerr::IsNotFound(r.error())) << r.error().Text();
  } else {
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Checked after failures too, which pins the order of the lookups: entries added before the
  // failing one must be present and later ones absent.
  EXPECT_EQ(Keys(hints), GetParam().keys);
}

// The author key ring K and its account A, the pair that one author lookup adds for an event with
// the default author.
const std::set<std::string> kAuthor = {"K", "A"};

// Hashes such as "nope", "new org" and "new key" have no record in World. Whether a case then
// fails depends on the lookup: a required one ends the gathering, an optional one just leaves its
// entries out.
INSTANTIATE_TEST_SUITE_P(
    Kinds, GatherHintsTest,
    ::testing::Values(
        HintCase{"Server", [] { return Ev<EventPartServer>(); }, {}},
        HintCase{"Account", [] { return Ev<EventPartAccount>(nullptr, "S"); }, {}},
        HintCase{"Device", [] { return Ev<EventPartDevice>(nullptr, "A"); }, {}},
        HintCase{"KeyRingFirst", [] { return Ev<EventPartAccountKeyRing>(nullptr, "A"); }, {"A"}},
        HintCase{"KeyRingNext",
                 [] { return Ev<EventPartAccountKeyRing>(nullptr, "A", "Kprev"); },
                 {"A", "Kprev"}},
        HintCase{"KeyRingUnknownPrevious",
                 [] { return Ev<EventPartAccountKeyRing>(nullptr, "A", "nope"); },
                 {"A"},
                 true},
        HintCase{"Org", [] { return Ev<EventPartOrg>(nullptr, "S"); }, kAuthor},
        HintCase{"OrgJoinRequest", [] { return Ev<EventPartOrgJoinRequest>(nullptr, "O"); },
                 kAuthor},
        HintCase{"Profile", [] { return Ev<EventPartProfile>(nullptr, "A"); }, kAuthor},
        HintCase{"Channel", [] { return Ev<EventPartChannel>(nullptr, "O"); }, {"O", "K", "A"}},
        HintCase{
            "ChannelOfUnknownOrg", [] { return Ev<EventPartChannel>(nullptr, "nope"); }, {}, true},
        HintCase{"OrgMember",
                 [] {
                   // Three sources meet here: the header gives O and OMprev, the author gives K
                   // and A, and the member's key ring gives KB and B.
                   return Ev<EventPartOrgMemberEvent>([](auto& p) { p.AccountKeyRingHash = "KB"; },
                                                      "O", "OMprev");
                 },
                 {"O", "OMprev", "K", "A", "KB", "B"}},
        HintCase{"OrgMemberOfNewOrg",
                 [] {
                   // Both header links miss, as when the org travels in the same bucket. They are
                   // optional, so the author and member pairs are still gathered.
                   return Ev<EventPartOrgMemberEvent>([](auto& p) { p.AccountKeyRingHash = "KB"; },
                                                      "new org", "new prev");
                 },
                 {"K", "A", "KB", "B"}},
        HintCase{"OrgMemberUnknownMember",
                 [] {
                   // The member's key ring is required and comes after the parent and the author,
                   // so O, K and A are already in the map when it fails.
                   return Ev<EventPartOrgMemberEvent>(
                       [](auto& p) { p.AccountKeyRingHash = "nope"; }, "O");
                 },
                 {"O", "K", "A"},
                 true},
        HintCase{"ChannelMember",
                 [] {
                   return Ev<EventPartChannelMemberEvent>(
                       [](auto& p) {
                         // The parent channel C also brings its org O, which no field of this
                         // event names.
                         p.AccountKeyRingHash = "KB";
                         p.LastOrgMemberEvent = "OM";
                         p.LastChannelSessionKey = "SK";
                       },
                       "C", "CMprev");
                 },
                 {"C", "O", "CMprev", "K", "A", "KB", "B", "OM", "SK"}},
        HintCase{"ChannelMemberOfNewChannelWithoutKey",
                 [] {
                   return Ev<EventPartChannelMemberEvent>(
                       [](auto& p) {
                         // LastChannelSessionKey stays unset, so no session key is expected. The
                         // missing channel also costs the org, since O is reached through the
                         // channel.
                         p.AccountKeyRingHash = "KB";
                         p.LastOrgMemberEvent = "OM";
                       },
                       "new channel");
                 },
                 {"K", "A", "KB", "B", "OM"}},
        HintCase{"ChannelMemberUnknownOrgMember",
                 [] {
                   return Ev<EventPartChannelMemberEvent>(
                       [](auto& p) {
                         p.AccountKeyRingHash = "KB";
                         // This lookup follows the member's key ring pair, so KB and B remain in
                         // the map beside the channel, org and author entries.
                         p.LastOrgMemberEvent = "nope";
                       },
                       "C");
                 },
                 {"C", "O", "K", "A", "KB", "B"},
                 true},
        HintCase{"SessionKey",
                 [] {
                   return Ev<EventPartChannelSessionKey>(
                       [](auto& p) {
                         // Unlike a channel member event, a session key does not add the org of
                         // its channel, so O is absent although C is found.
                         p.LastOrgMemberEvent = "OM";
                         p.LastChannelMemberEvent = "CM";
                       },
                       "C", "SKprev");
                 },
                 {"C", "SKprev", "K", "A", "OM", "CM"}},
        HintCase{"SessionKeyOfNewChannel",
                 [] {
                   return Ev<EventPartChannelSessionKey>(
                       [](auto& p) {
                         // Of the two fields the org member event is required and the channel
                         // member event optional, so "new member" is dropped without an error.
                         p.LastOrgMemberEvent = "OM";
                         p.LastChannelMemberEvent = "new member";
                       },
                       "new channel");
                 },
                 {"K", "A", "OM"}},
        HintCase{"SessionKeyUnknownPrevious",
                 [] {
                   // The previous session key is required, whereas a previous member event may be
                   // missing. It is looked up before the author, so C is the one entry left.
                   return Ev<EventPartChannelSessionKey>(
                       [](auto& p) { p.LastOrgMemberEvent = "OM"; }, "C", "nope");
                 },
                 {"C"},
                 true},
        HintCase{"ShareOfStoredKey",
                 [] {
                   // Recipient and author are both K here and share one pair of entries. KB and B
                   // can therefore come from nowhere but the author of SK.
                   return Ev<EventPartChannelSessionKeyShare>(
                       [](auto& p) { p.RecipientKeyringHash = "K"; }, "SK");
                 },
                 {"K", "A", "SK", "KB", "B"}},
        HintCase{"ShareOfKeyInTheSameBucket",
                 [] {
                   // The parent key is not stored, so its author cannot be reached; KB and B come
                   // from the recipient this time.
                   return Ev<EventPartChannelSessionKeyShare>(
                       [](auto& p) { p.RecipientKeyringHash = "KB"; }, "new key");
                 },
                 {"K", "A", "KB", "B"}},
        HintCase{"HWM",
                 [] { return Ev<EventPartChannelHWM>([](auto& p) { p.Message = "M1"; }, "C"); },
                 {"K", "A", "C", "M1"}},
        // A mark of a message this device does not hold (in that channel) goes without it.
        HintCase{"HWMOfAMessageOfAnotherChannel",
                 [] { return Ev<EventPartChannelHWM>([](auto& p) { p.Message = "X"; }, "C"); },
                 {"K", "A", "C"}},
        HintCase{"HWMOfAMessageNotHeld",
                 [] { return Ev<EventPartChannelHWM>([](auto& p) { p.Message = "nope"; }, "C"); },
                 {"K", "A", "C"}},
        HintCase{"HWMOfAnUnknownChannel",
                 [] { return Ev<EventPartChannelHWM>([](auto& p) { p.Message = "M1"; }, "nope"); },
                 {"K", "A"},
                 true},
        HintCase{"Message",
                 [] { return Ev<EventPartMessage>(nullptr, "SK", "Mprev"); },
                 {"SK", "Mprev", "K", "A"}},
        HintCase{"MessageBelowAKeyNotStoredYet",
                 [] { return Ev<EventPartMessage>(nullptr, "new key", "Mprev"); }, kAuthor},
        HintCase{"MessageWithUnknownPrevious",
                 [] { return Ev<EventPartMessage>(nullptr, "SK", "nope"); },
                 {"SK"},
                 true},
        HintCase{"MessageOfUnknownAuthor",
                 [] { return Ev<EventPartMessage>(nullptr, "SK", "", "nope"); },
                 {"SK"},
                 true},
        HintCase{"DeletionOfThreeMessages",
                 [] {
                   // The session key leads to channel C, in which Mprev and each listed message
                   // must be found. The channel itself is not added, hence no C among the keys.
                   return Ev<EventPartMessageDeletion>(
                       [](auto& p) {
                         p.Messages = {"M1", "M2", "M3"};
                       },
                       "SK", "Mprev");
                 },
                 {"SK", "Mprev", "M1", "M2", "M3", "K", "A"}},
        HintCase{
            "DeletionOfAMessageOfAnotherChannel",
            [] {
              // M1 is added before X fails for belonging to another channel. The author comes
              // after the messages, so K and A are missing from the result.
              return Ev<EventPartMessageDeletion>([](auto& p) { p.Messages = {"M1", "X"}; }, "SK");
            },
            {"SK", "M1"},
            true},
        HintCase{"RetentionPolicy",
                 [] { return Ev<EventPartChannelRetentionPolicy>(nullptr, "SK"); },
                 {"SK", "K", "A"}},
        HintCase{"AutoAddIsIgnored",
                 [] { return Ev<EventPartAutoAddToChannel>(nullptr, "nope", "", "nope"); },
                 {}},
        HintCase{"SecureExchangeIsIgnored",
                 [] { return Ev<EventPartSecureExchange>(nullptr, "nope", "", "nope"); },
                 {}}),
    [](const ::testing::TestParamInfo<HintCase>& info) { return std::string(info.param.name); });

TEST(GatherBucketHintsTest, ANewChannelWithItsFirstMemberInOneBucket) {
  FakeStore store = World();
  EventBucket bucket;
  bucket.push_back(Ev<EventPartChannel>(nullptr, "O"));
  // The parent is the channel created by the event before it, which the store does not hold yet.
  // That optional lookup is skipped, and O is in the map because the channel event added it.
  bucket.push_back(Ev<EventPartChannelMemberEvent>(
      [](auto& p) {
        p.AccountKeyRingHash = "KB";
        p.LastOrgMemberEvent = "OM";
      },
      "the new channel"));
  ServerHints hints;
  ASSERT_TRUE(GatherBucketHints(store, bucket, hints));
  EXPECT_EQ(Keys(hints), (std::set<std::string>{"O", "K", "A", "KB", "B", "OM"}));

  // Gathering the same bucket again into the same map changes nothing.
  ServerHints again = hints;
  // The map is keyed by hash, so a second pass overwrites each entry with an equal hint.
  ASSERT_TRUE(GatherBucketHints(store, bucket, again));
  EXPECT_EQ(again, hints);
}

TEST(GatherBucketHintsTest, TheFirstFailureNamesItsKindAndStopsTheWalk) {
  FakeStore store = World();
  EventBucket bucket;
  bucket.push_back(Ev<EventPartOrg>(nullptr, "S"));
  // SK is added before the required author lookup fails, so this event leaves one entry behind.
  bucket.push_back(Ev<EventPartMessage>(nullptr, "SK", "", "unknown key ring"));
  // Given author KB on purpose: had the walk gone on, O, KB and B would show up among the keys.
  bucket.push_back(Ev<EventPartChannel>(nullptr, "O", "", "KB"));
  ServerHints hints;
  auto r = GatherBucketHints(store, bucket, hints);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "GatherHints failed for EventPartMessage: sql: no rows in result set");
  // The added prefix changes the text but must not hide the cause, so callers can still recognise
  // a missing row.
  EXPECT_TRUE(quorerr::IsNotFound(r.error()));
  EXPECT_EQ(Keys(hints), (std::set<std::string>{"K", "A", "SK"})) << "entries before stay";
}

TEST(GatherBucketHintsTest, AStoreThatCannotReadFailsRequiredLookupsWithItsError) {
  FakeStore store = World();
  const Error broken = Error::New("disk I/O error");
  // Affects every lookup from here on, stored rows included, so SK cannot be read either.
  store.failure = broken;
  ServerHints hints;
  // Every optional lookup of a message fails too; the author is required.
  auto r = GatherHints(store, Ev<EventPartMessage>(nullptr, "SK", "Mprev"), hints);
  ASSERT_FALSE(r);
  // The same error must come back unchanged, without the prefix that GatherBucketHints adds.
  EXPECT_EQ(r.error(), broken);
  EXPECT_TRUE(hints.empty());
  // Kinds without lookups still succeed.
  EXPECT_TRUE(GatherHints(store, Ev<EventPartDevice>(nullptr, "A"), hints));
}

TEST(GatherBucketHintsTest, AMarkWhoseMessageCannotBeLookedUpFails) {
  FakeStore store = World();
  const Error broken = Error::New("disk I/O error");
  // Breaks the one hash, so the author and channel lookups still succeed and the message lookup is
  // what fails. A mark may go without a message that is not found, but another error must not be
  // taken for absence.
  store.broken.emplace("M1", broken);
  ServerHints hints;
  auto r =
      GatherHints(store, Ev<EventPartChannelHWM>([](auto& p) { p.Message = "M1"; }, "C"), hints);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), broken);
}

}  // namespace
}  // namespace quor::client_backend
