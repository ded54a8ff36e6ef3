// The record views of the test backend.

#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "testing/test_state.h"

namespace quor::testing {

// A replaced record keeps its row, so it does not become the last one: with A and B stored, adding
// A again still leaves B at the end.
void TestTable::Add(TestRecord r) {
  auto it = index_.find(r.hash);
  if (it != index_.end()) {
    // The exchange puts the new record in the row and hands the old one to the undo list, which
    // Rewind needs to restore it.
    replaced_.emplace_back(it->second, std::exchange(rows_[it->second], std::move(r)));
    return;
  }
  // The index entry is made before the push: the size is then the new row's index, and r.hash has
  // not been moved away yet.
  index_.emplace(r.hash, rows_.size());
  rows_.push_back(std::move(r));
}

// Replacements must be undone before rows are dropped. Say the mark has 2 rows, then a third is
// added and replaced: the undo entry points at row 2, which has to exist when the old value is
// written back, and only then is the row removed.
void TestTable::Rewind(const TestBackend::TableMark& mark) {
  // Newest first, so that a record replaced twice gets its value at the mark.
  while (replaced_.size() > mark.replaced) {
    auto& [row, previous] = replaced_.back();
    rows_[row] = std::move(previous);  // same hash: the index stays
    replaced_.pop_back();
  }
  while (rows_.size() > mark.rows) {
    // Reads the hash from the row, so it has to run before pop_back.
    index_.erase(rows_.back().hash);
    rows_.pop_back();
  }
}

// The pointer goes into rows_, and a later Add or Rewind can make it invalid. Callers hold the
// state's lock and copy the record before they release it.
const TestRecord* TestTable::Find(BytesView hash) const {
  auto it = index_.find(Bytes(hash));
  return it == index_.end() ? nullptr : &rows_[it->second];
}

// Scans from the end, so the order of adding decides, not the time. With records of times 10, 30
// and 20 added in that order, a match on time up to 30 gives the one of time 20. Tests that want
// the newest by time must add records in time order.
const TestRecord* TestTable::Last(const std::function<bool(const TestRecord&)>& match) const {
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (match(*it)) return &*it;
  }
  return nullptr;
}

namespace {

using events::ViewResult;

// The last record of `table` matching `match`, wrapped with `make`.
template <class View, class Make>
ViewResult<View> LastView(const char* op, const TestScope& scope,
                          TestTable TestBackend::Tables::*table,
                          const std::function<bool(const TestRecord&)>& match, Make make) {
  // `match` runs while the mutex is held, and std::mutex is not recursive, so a predicate must not
  // call a view method that does a lookup. `make` is called after the lock is released.
  TestState& st = *scope.state;
  // A copy, because a pointer into the table could dangle once the lock is released and another
  // thread adds a record.
  std::optional<TestRecord> rec;
  {
    std::lock_guard lock(st.mu);
    // Checked before the search, so a set failure is returned whether or not a record would match.
    if (auto f = InjectedFailure(st, op)) return Fail(*f);
    if (const TestRecord* r = (st.*table).Last(match)) rec = *r;
  }
  // No match gives the same error as a hash that LookupView does not find, so callers handle both
  // alike.
  if (!rec) return Fail(quorerr::ErrNoRows);
  return make(scope, std::move(*rec));
}

// Base of all views: the record and the state it came from.
template <class Interface>
class ViewBase : public Interface {
 public:
  // The record is a snapshot: a later replacement or rewind does not change a view that already
  // exists, while its lookups see the current tables. The scope's shared_ptr keeps the state alive
  // as long as the view.
  ViewBase(TestScope s, TestRecord r) : s_(std::move(s)), r_(std::move(r)) {}
  Bytes GetHash() const override { return r_.hash; }
  Bytes GetServerHint() const override { return r_.hint; }

 protected:
  TestScope s_;
  TestRecord r_;
};

// Needs nothing beyond the hash and hint of the base, and does no lookups.
class ServerView final : public ViewBase<events::Server> {
  using ViewBase::ViewBase;
};

class AccountView final : public ViewBase<events::Account> {
 public:
  using ViewBase::ViewBase;
  // The bound is inclusive. With key rings added at times 10 and 20, t = 19 gives the first, t =
  // 20 the second, and t = 9 gives ErrNoRows.
  ViewResult<events::AccountKeyRing> AccountKeyRingAtTime(uint64_t t) const override {
    return LastView<events::AccountKeyRing>(
        "AccountKeyRingAtTime", s_, &TestState::key_rings,
        [&](const TestRecord& k) { return k.parent == r_.hash && k.time <= t; }, MakeKeyRingView);
  }
  // The views that have a GetParent all use this operation name, so a failure set for "GetParent"
  // hits each of them, whatever the type of the parent.
  ViewResult<events::Server> GetParent() const override {
    return LookupView<events::Server>("GetParent", s_, &TestState::servers, r_.parent,
                                      MakeServerView);
  }
  std::string GetUsername() const override { return r_.username; }
  ViewResult<events::AccountKeyRing> LatestKeyRing() const override {
    return LastView<events::AccountKeyRing>(
        "LatestKeyRing", s_, &TestState::key_rings,
        [&](const TestRecord& k) { return k.parent == r_.hash; }, MakeKeyRingView);
  }
};

class KeyRingView final : public ViewBase<events::AccountKeyRing> {
 public:
  using ViewBase::ViewBase;
  ViewResult<events::Account> GetParent() const override {
    return LookupView<events::Account>("GetParent", s_, &TestState::accounts, r_.parent,
                                       MakeAccountView);
  }
  // Compares two hashes held in the view, without lock or lookup, so injected failures do not
  // reach it. The own account travels in the scope, which is handed on to each view made from this
  // one.
  Result<void> IsMyKeyRing() const override {
    const Bytes& own = s_.own_account;
    if (own == r_.parent) return Ok();
    return Failf("KeyRing %s does not have %s as parent account", util::HexLower(r_.hash).c_str(),
                 util::HexLower(own).c_str());
  }
  Result<void> VerifySignature(std::span<const Bytes> signed_parts,
                               BytesView signature) const override {
    // These views only borrow the bytes of signed_parts. The parts are joined into one byte
    // string, which is checked against the signing key stored in the record, so a record without
    // that key cannot verify an event's signature.
    std::vector<BytesView> views(signed_parts.begin(), signed_parts.end());
    return signkeypair::SignVerifyDetached(r_.sig_public_key, util::JoinStringToBeSigned(views),
                                           signature, types::EventSignatureContext);
  }
};

class OrgMemberView final : public ViewBase<events::OrgMemberEvent> {
 public:
  using ViewBase::ViewBase;
  ViewResult<events::Org> GetParent() const override {
    return LookupView<events::Org>("GetParent", s_, &TestState::orgs, r_.parent, MakeOrgView);
  }
  // Comes from the view's own copy of the record, so it cannot fail here; the Result type is what
  // the interface asks for.
  Result<uint64_t> GetServerCreationTime() const override { return r_.time; }
  std::string GetState() const override { return r_.state; }
};

class OrgView final : public ViewBase<events::Org> {
 public:
  using ViewBase::ViewBase;
  // The author is the hash of a key ring, not of an account; the account is one more step away,
  // through the key ring's GetParent.
  ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override {
    return LookupView<events::AccountKeyRing>("GetAuthorKeyRing", s_, &TestState::key_rings,
                                              r_.author, MakeKeyRingView);
  }
  ViewResult<events::Server> GetParent() const override {
    return LookupView<events::Server>("GetParent", s_, &TestState::servers, r_.parent,
                                      MakeServerView);
  }
  // Takes the last event of the organisation whoever the member is; OrgMemberEventAtTime narrows
  // the search to one account.
  ViewResult<events::OrgMemberEvent> LastMemberEvent() const override {
    return LastView<events::OrgMemberEvent>(
        "LastMemberEvent", s_, &TestState::org_members,
        [&](const TestRecord& m) { return m.parent == r_.hash; }, MakeOrgMemberView);
  }
  ViewResult<events::OrgMemberEvent> LastOrgMemberEventAtTime(uint64_t t) const override {
    return LastView<events::OrgMemberEvent>(
        "LastOrgMemberEventAtTime", s_, &TestState::org_members,
        [&](const TestRecord& m) { return m.parent == r_.hash && m.time <= t; }, MakeOrgMemberView);
  }
  ViewResult<events::OrgMemberEvent> OrgMemberEventAtTime(const events::Account& account,
                                                          uint64_t t) const override {
    // Taken before LastView, because the predicate runs under the lock and `account` may be an
    // implementation whose GetHash is not lock-free. It also avoids a call for each record.
    const Bytes acc = account.GetHash();
    return LastView<events::OrgMemberEvent>(
        "OrgMemberEventAtTime", s_, &TestState::org_members,
        [&](const TestRecord& m) { return m.parent == r_.hash && m.member == acc && m.time <= t; },
        MakeOrgMemberView);
  }
};

class ChannelMemberView final : public ViewBase<events::ChannelMemberEvent> {
 public:
  using ViewBase::ViewBase;
  ViewResult<events::Channel> GetParent() const override {
    return LookupView<events::Channel>("GetParent", s_, &TestState::channels, r_.parent,
                                       MakeChannelView);
  }
  Result<uint64_t> GetServerCreationTime() const override { return r_.time; }
  std::string GetState() const override { return r_.state; }
};

class SessionKeyView final : public ViewBase<events::ChannelSessionKey> {
 public:
  using ViewBase::ViewBase;
  ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override {
    return LookupView<events::AccountKeyRing>("GetAuthorKeyRing", s_, &TestState::key_rings,
                                              r_.author, MakeKeyRingView);
  }
  ViewResult<events::Channel> GetParent() const override {
    return LookupView<events::Channel>("GetParent", s_, &TestState::channels, r_.parent,
                                       MakeChannelView);
  }
};

class ChannelView final : public ViewBase<events::Channel> {
 public:
  using ViewBase::ViewBase;
  // A member who joined at time 10 and has a second event at time 20 is judged by the first for t
  // = 15 and by the second from t = 20 on.
  ViewResult<events::ChannelMemberEvent> ChannelMemberEventAtTime(const events::Account& account,
                                                                  uint64_t t) const override {
    const Bytes acc = account.GetHash();
    return LastView<events::ChannelMemberEvent>(
        "ChannelMemberEventAtTime", s_, &TestState::channel_members,
        [&](const TestRecord& m) { return m.parent == r_.hash && m.member == acc && m.time <= t; },
        MakeChannelMemberView);
  }
  ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override {
    return LookupView<events::AccountKeyRing>("GetAuthorKeyRing", s_, &TestState::key_rings,
                                              r_.author, MakeKeyRingView);
  }
  ViewResult<events::Org> GetParent() const override {
    return LookupView<events::Org>("GetParent", s_, &TestState::orgs, r_.parent, MakeOrgView);
  }
  ViewResult<events::ChannelMemberEvent> LastChannelMemberEventAtTime(uint64_t t) const override {
    return LastView<events::ChannelMemberEvent>(
        "LastChannelMemberEventAtTime", s_, &TestState::channel_members,
        [&](const TestRecord& m) { return m.parent == r_.hash && m.time <= t; },
        MakeChannelMemberView);
  }
  // Shares its operation name with the method of OrgView, so one injected failure stops both.
  ViewResult<events::ChannelMemberEvent> LastMemberEvent() const override {
    return LastView<events::ChannelMemberEvent>(
        "LastMemberEvent", s_, &TestState::channel_members,
        [&](const TestRecord& m) { return m.parent == r_.hash; }, MakeChannelMemberView);
  }
  // An error from the search is passed on, so a channel without messages of this category gives an
  // error and not time 0.
  Result<uint64_t> LastMessageCreationTime(events::MessageCategory category) const override {
    QUOR_TRY_ASSIGN(TestRecord m, NewestMessageRecord(category));
    return m.time;
  }
  // Searches anew, apart from LastMessageCreationTime. If a message is added between the two
  // calls, the time and the hash can belong to different messages.
  Result<Bytes> LastMessageHash(events::MessageCategory category) const override {
    QUOR_TRY_ASSIGN(TestRecord m, NewestMessageRecord(category));
    return m.hash;
  }
  ViewResult<events::ChannelSessionKey> LatestSessionKey() const override {
    return LastView<events::ChannelSessionKey>(
        "LatestSessionKey", s_, &TestState::session_keys,
        [&](const TestRecord& k) { return k.parent == r_.hash; }, MakeSessionKeyView);
  }
  // Same inclusive bound as the other lookups by time; a channel whose first key is later than t
  // gives ErrNoRows.
  ViewResult<events::ChannelSessionKey> SessionKeyAtTime(uint64_t t) const override {
    return LastView<events::ChannelSessionKey>(
        "SessionKeyAtTime", s_, &TestState::session_keys,
        [&](const TestRecord& k) { return k.parent == r_.hash && k.time <= t; },
        MakeSessionKeyView);
  }

 private:
  // Gives the record rather than a view, since its callers need one field each, and so does its
  // own locking instead of using LastView.
  Result<TestRecord> NewestMessageRecord(events::MessageCategory category) const {
    TestState& st = *s_.state;
    std::lock_guard lock(st.mu);
    // Both callers fail under the name "LastMessage"; setting a failure for either method's own
    // name has no effect on them.
    if (auto f = InjectedFailure(st, "LastMessage")) return Fail(*f);
    const TestRecord* m = st.messages.Last(
        [&](const TestRecord& r) { return r.channel == r_.hash && r.category == category; });
    if (m == nullptr) return Fail(quorerr::ErrNoRows.Wrap("LastMessageRow"));
    // The copy for the return value is made before the lock guard is destroyed, so the record is
    // read under the lock.
    return *m;
  }
};

class MessageView final : public ViewBase<events::Message> {
 public:
  using ViewBase::ViewBase;
  // For messages the member field holds the author's account, which AddEvent worked out from the
  // key ring. A message without an author has an empty hash there, so the lookup gives ErrNoRows
  // unless an account with an empty hash was added.
  ViewResult<events::Account> GetAccount() const override {
    return LookupView<events::Account>("GetAccount", s_, &TestState::accounts, r_.member,
                                       MakeAccountView);
  }
  ViewResult<events::ChannelSessionKey> GetParent() const override {
    return LookupView<events::ChannelSessionKey>("GetParent", s_, &TestState::session_keys,
                                                 r_.parent, MakeSessionKeyView);
  }
};

}  // namespace

// The view classes stay private to this file, and these functions are the way to make one. Their
// declarations in the header also let the views refer to each other in circles: an account leads
// to its key rings, and a key ring back to its account.
std::shared_ptr<events::Server> MakeServerView(const TestScope& s, TestRecord r) {
  return std::make_shared<ServerView>(s, std::move(r));
}
std::shared_ptr<events::Account> MakeAccountView(const TestScope& s, TestRecord r) {
  return std::make_shared<AccountView>(s, std::move(r));
}
// The scope is copied into the view, own account included, so a key ring reached through several
// other views still answers IsMyKeyRing for the backend where the chain began.
std::shared_ptr<events::AccountKeyRing> MakeKeyRingView(const TestScope& s, TestRecord r) {
  return std::make_shared<KeyRingView>(s, std::move(r));
}
std::shared_ptr<events::Org> MakeOrgView(const TestScope& s, TestRecord r) {
  return std::make_shared<OrgView>(s, std::move(r));
}
std::shared_ptr<events::OrgMemberEvent> MakeOrgMemberView(const TestScope& s, TestRecord r) {
  return std::make_shared<OrgMemberView>(s, std::move(r));
}
std::shared_ptr<events::Channel> MakeChannelView(const TestScope& s, TestRecord r) {
  return std::make_shared<ChannelView>(s, std::move(r));
}
std::shared_ptr<events::ChannelMemberEvent> MakeChannelMemberView(const TestScope& s,
                                                                  TestRecord r) {
  return std::make_shared<ChannelMemberView>(s, std::move(r));
}
std::shared_ptr<events::ChannelSessionKey> MakeSessionKeyView(const TestScope& s, TestRecord r) {
  return std::make_shared<SessionKeyView>(s, std::move(r));
}
std::shared_ptr<events::Message> MakeMessageView(const TestScope& s, TestRecord r) {
  return std::make_shared<MessageView>(s, std::move(r));
}

}  // namespace quor::testing
