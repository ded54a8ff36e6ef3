#pragma once

// For the organisation and channel rule tables only: a test Backend holding one
// organisation with its members and one channel with its members and session key, the row
// type of a rule table, and a helper that serializes raw parts as an event.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorlib/events/event.h"
#include "quorlib/events/fields.h"
#include "quorlib/quorerr/pub_error.h"
#include "quorlib/util/canonical.h"
#include "testing/testbackend.h"
#include "testing/verdict.h"

namespace quor::events::membership_test {

using quor::testing::TestBackend;
using quor::testing::TestIdentity;
using quor::testing::Verdict;

inline const Error kDiskError = Error::New("disk I/O error");
inline const Verdict kNoRows = Verdict::Plain("sql: no rows in result set");

// The verdicts of the public errors, made on use: the error values are globals of another
// library, which may not be initialized yet while this one's globals are.
inline Verdict NotEndOfChain() { return Verdict::Pub(quorerr::ErrNotEndOfChain); }
inline Verdict MemberAlready() { return Verdict::Pub(quorerr::ErrMemberAlready); }
inline Verdict NotAMember() { return Verdict::Pub(quorerr::ErrNotAMember); }
inline Verdict NotAnAdmin() { return Verdict::Pub(quorerr::ErrNotAnAdmin); }
inline Verdict MemberBanned() { return Verdict::Pub(quorerr::ErrMemberBanned); }

// Record hashes of the world. Records of the test Backend are keyed by any bytes.
inline const Bytes kOrg = "org";
inline const Bytes kEmptyOrg = "org-without-members";
inline const Bytes kChannel = "channel";
inline const Bytes kEmptyChannel = "channel-without-members";
inline const Bytes kSessionKey = "session-key-1";

// Organisation `kOrg`, founded by `founder` (the own identity):
//   ome-founder "o" @10, ome-admin "a" @20, ome-gone "b" @25, ome-joiner "m" @28,
//   ome-member "m" @30 (the last one).
// `kEmptyOrg`, founded by `founder`, has no member events.
// Channel `kChannel` of kOrg, created by `founder`:
//   cme-founder "a" @40, cme-admin "m" @45 (the org admin is a plain channel member),
//   cme-member "m" @50 (the last one); session key kSessionKey @45.
// `kEmptyChannel` of kOrg, created by `founder`, has no member events and no session key.
// `newcomer` has an account and key ring but no member event anywhere.
struct World {
  TestBackend b{"founder"};
  const TestIdentity& founder = b.Own();
  TestIdentity admin = b.NewIdentity("admin");
  TestIdentity gone = b.NewIdentity("gone");
  TestIdentity joiner = b.NewIdentity("joiner");
  TestIdentity member = b.NewIdentity("member");
  TestIdentity newcomer = b.NewIdentity("newcomer");

  World() {
    const Bytes& server = b.ServerEvent().Footer.Hash;
    b.AddOrg(kOrg, server, founder.KeyRingHash());
    b.AddOrgMember("ome-founder", kOrg, founder.AccountHash(), "o", 10);
    b.AddOrgMember("ome-admin", kOrg, admin.AccountHash(), "a", 20);
    b.AddOrgMember("ome-gone", kOrg, gone.AccountHash(), "b", 25);
    b.AddOrgMember("ome-joiner", kOrg, joiner.AccountHash(), "m", 28);
    b.AddOrgMember("ome-member", kOrg, member.AccountHash(), "m", 30);
    b.AddOrg(kEmptyOrg, server, founder.KeyRingHash());

    b.AddChannel(kChannel, kOrg, founder.KeyRingHash());
    b.AddChannelMember("cme-founder", kChannel, founder.AccountHash(), "a", 40);
    b.AddChannelMember("cme-admin", kChannel, admin.AccountHash(), "m", 45);
    b.AddSessionKey(kSessionKey, kChannel, founder.KeyRingHash(), 45);
    b.AddChannelMember("cme-member", kChannel, member.AccountHash(), "m", 50);
    b.AddChannel(kEmptyChannel, kOrg, founder.KeyRingHash());
  }

  // An identity whose key ring is known but whose account is not.
  TestIdentity KeyRingWithoutAccount() {
    TestIdentity id = b.MakeIdentity("orphan");
    b.AddKeyRing(id.KeyRingHash(), id.AccountHash(), id.sign_key->Pk(), 5);
    return id;
  }
};

// Which check a row runs.
enum class Entry { Verify, WithoutHashAndSignature };

inline Result<void> Check(const Event& ev, Entry entry) {
  return entry == Entry::Verify ? ev.Verify() : ev.VerifyWithoutHashAndSignature();
}

// What a row may change: before finalizing, the part, the header and the signer; after
// finalizing, the received event (its server time) and the expected verdict.
template <class Part>
struct Row {
  World& w;
  Part& part;
  EventHeader& header;
  const TestIdentity* signer;
  std::optional<TestIdentity> other = std::nullopt;
  std::function<void(Event&)> after = nullptr;
  std::optional<Verdict> want = std::nullopt;

  void SignAs(const TestIdentity& id) { signer = &id; }
  void SignAs(TestIdentity&& id) {
    other.emplace(std::move(id));
    signer = &*other;
  }
};

template <class Part>
struct RuleCase {
  const char* name;
  std::function<void(Row<Part>&)> spoil;
  Verdict want;
  Entry entry = Entry::Verify;
};

// Runs every case on a fresh World: `base` fills the part and header of a valid event and
// returns its signer; the row spoils it; the event is finalized, received and checked.
template <class Part>
void RunRuleCases(const std::vector<RuleCase<Part>>& cases,
                  const std::function<const TestIdentity&(World&, Part&, EventHeader&)>& base) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto part = std::make_shared<Part>();
    EventHeader header;
    Row<Part> row{w, *part, header, &base(w, *part, header)};
    c.spoil(row);
    Event ev(part, header);
    w.b.FinalizeAs(ev, *row.signer);
    if (row.after) row.after(ev);
    quor::testing::ExpectVerdict(Check(ev, c.entry), row.want.value_or(c.want));
  }
}

// A serialized event of kind `kind` with the main parts `main` and fixed header parts.
inline Bytes SerializedWith(std::string_view kind, const std::vector<Bytes>& main) {
  std::vector<Bytes> p{
      Bytes(kind), "4", "", "parent", Bytes(8, '\0'), "author", std::to_string(main.size())};
  p.insert(p.end(), main.begin(), main.end());
  for (Bytes tail :
       {Bytes("2"), Bytes("hint"), Bytes(8, '\0'), Bytes("0"), Bytes("sig"), Bytes("hash")}) {
    p.push_back(std::move(tail));
  }
  return util::JoinStringToBeSigned(p);
}

}  // namespace quor::events::membership_test
