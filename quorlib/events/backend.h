#pragma once

// Backend: the lookup and signing service every event is signed and verified against. The
// local store implements it; tests use the in-memory one under testing/.
//
// Lookups by hash return the stored record's view, or an error when there is none (see
// views.h for how "none" must be told apart from a failure to look). Operations may be
// called from any task; an implementation locks what it shares.

#include "quorlib/events/views.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>

namespace quor::events {

class Event;

class Backend {
 public:
  virtual ~Backend() = default;

  // Signs a locally built event: sets AuthorHash to the hash of the device's own account key
  // ring (not for EventPartAccountKeyRing events, whose AuthorHash stays as built), then
  // Signature to the detached signature of the canonical array of the event's signed parts,
  // made with that key ring's signing key under EventSignatureContext. When the event cannot
  // be signed (no key ring, no signing key) the failure is returned and the event must not
  // be sent.
  virtual Result<void> FinalizeEvent(Event& event) = 0;
  virtual ViewResult<Account> FindAccountByHash(BytesView hash) = 0;
  virtual ViewResult<AccountKeyRing> FindAccountKeyRingByHash(BytesView hash) = 0;
  virtual ViewResult<Channel> FindChannelByHash(BytesView hash) = 0;
  virtual ViewResult<ChannelMemberEvent> FindChannelMemberEventByHash(BytesView hash) = 0;
  virtual ViewResult<ChannelSessionKey> FindChannelSessionKeyByHash(BytesView hash) = 0;
  // The stored message with that hash in the given channel (the channel says where to look).
  virtual ViewResult<Message> FindMessageByHash(BytesView hash, BytesView channel_hash) = 0;
  virtual ViewResult<Org> FindOrgByHash(BytesView hash) = 0;
  virtual ViewResult<OrgMemberEvent> FindOrgMemberEventByHash(BytesView hash) = 0;
  virtual ViewResult<Server> FindServerByHash(BytesView hash) = 0;
  // True when the verifier is the messaging server rather than a device.
  virtual bool IsServer() const = 0;
};

// The Backend of events that have none bound: every operation fails with
// "no Backend bound to event"; IsServer is false. One shared instance, safe from any task.
Backend& NullBackend();

}  // namespace quor::events
