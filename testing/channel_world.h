#pragma once

// A channel with its organisation, members and first session key in the test Backend, and
// the frame of a rule table row over it. For the rule tests of the kinds that hang below a
// channel (session keys, shares, messages, deletions, retention policies). Tests only.

#include "quorlib/events/event.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorerr/error.h"
#include "testing/testbackend.h"
#include "testing/verdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quor::testing {

// The records every row starts from, all stored at server time kThen:
//   organisation "org" by the own key ring: own account "o", peer "m", stranger "m";
//   channel "chan" of "org" by the own key ring: own account "a", peer "m";
//   session key "key1" of "chan" by the own key ring.
// Rows add to it; events are finalized "now", long after kThen and long before kFuture.
struct ChannelWorld {
  static constexpr uint64_t kThen = 1000;
  // A server time after every event a row verifies: records stored then are not yet seen.
  static constexpr uint64_t kFuture = uint64_t{1} << 62;

  inline static const Bytes kOrg = "org";
  inline static const Bytes kChannel = "chan";
  inline static const Bytes kKey = "key1";
  inline static const Bytes kOwnOrgMember = "om-own";
  inline static const Bytes kPeerOrgMember = "om-peer";
  inline static const Bytes kStrangerOrgMember = "om-stranger";
  inline static const Bytes kOwnChannelMember = "cm-own";
  inline static const Bytes kPeerChannelMember = "cm-peer";

  ChannelWorld() : peer(b.NewIdentity("peer")), stranger(b.NewIdentity("stranger")) {
    b.AddOrg(kOrg, b.ServerEvent().Footer.Hash, b.Own().KeyRingHash());
    b.AddOrgMember(kOwnOrgMember, kOrg, b.Own().AccountHash(), "o", kThen);
    b.AddOrgMember(kPeerOrgMember, kOrg, peer.AccountHash(), "m", kThen);
    b.AddOrgMember(kStrangerOrgMember, kOrg, stranger.AccountHash(), "m", kThen);
    b.AddChannel(kChannel, kOrg, b.Own().KeyRingHash());
    b.AddChannelMember(kOwnChannelMember, kChannel, b.Own().AccountHash(), "a", kThen);
    b.AddChannelMember(kPeerChannelMember, kChannel, peer.AccountHash(), "m", kThen);
    b.AddSessionKey(kKey, kChannel, b.Own().KeyRingHash(), kThen);
  }

  // A message of `author` in the channel below key1.
  void AddMessage(BytesView hash, const TestIdentity& author, events::MessageCategory category,
                  uint64_t server_time = kThen) {
    b.AddMessage(hash, kChannel, kKey, author.AccountHash(), category, server_time);
  }

  TestBackend b;
  TestIdentity peer;      // member of the organisation and of the channel ("m")
  TestIdentity stranger;  // member of the organisation only
};

// Which check a row runs.
enum class Entry { Verify, WithoutHashAndSignature };

// What a row may change before its event is finalized.
template <class Part>
struct RowSetup {
  ChannelWorld& w;
  Part& part;
  events::EventHeader& header;
  const TestIdentity* signer;
  // Finalized without a Backend: no author, no signature.
  bool without_author = false;
  std::optional<TestIdentity> ghost = std::nullopt;

  void SignAs(const TestIdentity& id) { signer = &id; }
  // Signs as an identity the Backend does not know.
  void SignAsGhost() {
    ghost.emplace(w.b.MakeIdentity("ghost"));
    signer = &*ghost;
  }
};

template <class Part>
struct RuleCase {
  const char* name;
  std::function<void(RowSetup<Part>&)> spoil;
  Verdict want;
  Entry entry = Entry::Verify;
};

// Finalizes an event of `part` and `header` as the row says, receives it (serialized and
// parsed again, server time = client time) and checks the received event against the row's
// verdict. Returns the received event.
template <class Part>
events::Event RunRow(ChannelWorld& w, const RuleCase<Part>& c, std::shared_ptr<Part> part,
                     events::EventHeader header) {
  RowSetup<Part> s{w, *part, header, &w.b.Own()};
  c.spoil(s);
  events::Event ev(part, header);
  if (s.without_author) {
    if (!ev.Finalize(nullptr)) ADD_FAILURE() << "Finalize failed";
    ev.Header.Auxiliary.ServerCreationTime = ev.Header.ClientCreationTime;
    ev.SetBackend(&w.b);
  } else {
    w.b.FinalizeAs(ev, *s.signer);
  }
  auto received = events::DeserializeEvent(ev.Serialize(), &w.b);
  if (!received) {
    ADD_FAILURE() << "DeserializeEvent failed: " << received.error().Text();
    return ev;
  }
  ExpectVerdict(
      c.entry == Entry::Verify ? received->Verify() : received->VerifyWithoutHashAndSignature(),
      c.want);
  return *received;
}

}  // namespace quor::testing
