// Gathering the server hints of the stored events that new events refer to.

#include "quorapp/client_backend/hints/bucket_hints.h"

#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorlog/log.h"

#include <memory>

namespace quor::client_backend {

namespace {

namespace kinds = events::kinds;
using quorhints::ServerHints;

// Adds a found view; passes the lookup's error on.
template <class T>
Result<std::shared_ptr<T>> Required(events::ViewResult<T> found, ServerHints& hints) {
  if (!found) return Fail(found.error());
  // The first star opens the result and the second the shared pointer, so a successful lookup must
  // carry a non-null view. The hint is added before the view is moved out to the caller.
  hints.AddHasherGetServerHinter(**found);
  return std::move(*found);
}

// Adds a found view; a failed lookup gives null.
template <class T>
std::shared_ptr<T> Optional(events::ViewResult<T> found, ServerHints& hints) {
  // Every lookup error is dropped here, not only a missing row. Use Required, or test the error as
  // HWMHints does, where a failing store must be noticed.
  if (!found) return nullptr;
  hints.AddHasherGetServerHinter(**found);
  return std::move(*found);
}

// AuthorHash names a key ring, not an account, so one call yields two hints: the ring and the
// account above it.
Result<void> Author(events::Backend& store, const events::Event& e, ServerHints& hints) {
  return addAccountAndKeyRingHints(store, e.Header.AuthorHash, hints);
}

// An empty PrevHash means the event names no predecessor, and callers then skip the lookup instead
// of asking for an empty hash.
bool HasPrev(const events::Event& e) { return !e.Header.PrevHash.empty(); }

// The messages a deletion lists, whether the event carries the deletion itself or a
// message that wraps one. A wrapping message that cannot be unwrapped lists none: it is
// gathered as a plain message.
std::vector<Bytes> DeletedMessages(const events::Event& e) {
  if (const auto* deletion = e.As<events::EventPartMessageDeletion>()) return deletion->Messages;
  // Only messages are unwrapped; other kinds, such as a retention policy, list nothing.
  if (e.As<events::EventPartMessage>() == nullptr) return {};
  auto inner = e.MainPart->decapsulateMainPart();
  if (!inner) return {};
  if (const auto* deletion = dynamic_cast<const events::EventPartMessageDeletion*>(inner->get())) {
    // The list is returned by value, so it outlives the unwrapped part, which goes away with
    // inner.
    return deletion->Messages;
  }
  return {};
}

// The parent of a key ring event is its account. No author hint is gathered, in keeping with
// FinalizeEvent, which sets no AuthorHash on this kind.
Result<void> KeyRingHints(events::Backend& store, const events::Event& e, ServerHints& hints) {
  QUOR_TRY(Required(store.FindAccountByHash(e.Header.ParentHash), hints));
  if (HasPrev(e)) QUOR_TRY(Required(store.FindAccountKeyRingByHash(e.Header.PrevHash), hints));
  return Ok();
}

// The org and the previous member event may be unknown to the store, but the key rings of the
// author and of the member, with their accounts, must be found. They can be the same ring, which
// is then handed to the hints twice.
Result<void> OrgMemberHints(events::Backend& store, const events::Event& e,
                            const events::EventPartOrgMemberEvent& part, ServerHints& hints) {
  Optional(store.FindOrgByHash(e.Header.ParentHash), hints);
  if (HasPrev(e)) Optional(store.FindOrgMemberEventByHash(e.Header.PrevHash), hints);
  QUOR_TRY(Author(store, e, hints));
  return addAccountAndKeyRingHints(store, part.AccountKeyRingHash, hints);
}

Result<void> ChannelMemberHints(events::Backend& store, const events::Event& e,
                                const events::EventPartChannelMemberEvent& part,
                                ServerHints& hints) {
  // An unknown channel is tolerated, but once it is found its parent must be found too, or the
  // gathering fails.
  if (auto channel = Optional(store.FindChannelByHash(e.Header.ParentHash), hints)) {
    QUOR_TRY(Required(channel->GetParent(), hints));
  }
  if (HasPrev(e)) Optional(store.FindChannelMemberEventByHash(e.Header.PrevHash), hints);
  QUOR_TRY(Author(store, e, hints));
  QUOR_TRY(addAccountAndKeyRingHints(store, part.AccountKeyRingHash, hints));
  QUOR_TRY(Required(store.FindOrgMemberEventByHash(part.LastOrgMemberEvent), hints));
  // An empty hash means that the event names no session key, so there is nothing to look up.
  if (!part.LastChannelSessionKey.empty()) {
    Optional(store.FindChannelSessionKeyByHash(part.LastChannelSessionKey), hints);
  }
  return Ok();
}

Result<void> SessionKeyHints(events::Backend& store, const events::Event& e,
                             const events::EventPartChannelSessionKey& part, ServerHints& hints) {
  Optional(store.FindChannelByHash(e.Header.ParentHash), hints);
  // Unlike in the member events, a named predecessor must be found here; the channel and the last
  // channel member event may be missing.
  if (HasPrev(e)) QUOR_TRY(Required(store.FindChannelSessionKeyByHash(e.Header.PrevHash), hints));
  QUOR_TRY(Author(store, e, hints));
  QUOR_TRY(Required(store.FindOrgMemberEventByHash(part.LastOrgMemberEvent), hints));
  Optional(store.FindChannelMemberEventByHash(part.LastChannelMemberEvent), hints);
  return Ok();
}

Result<void> ShareHints(events::Backend& store, const events::Event& e,
                        const events::EventPartChannelSessionKeyShare& part, ServerHints& hints) {
  QUOR_TRY(Author(store, e, hints));
  QUOR_TRY(addAccountAndKeyRingHints(store, part.RecipientKeyringHash, hints));
  // With the session key known, its author's ring and account are added as well, which makes three
  // pairs with those of the sharer and the recipient. If the sharer also made the key, the same
  // pair is added twice.
  if (auto key = Optional(store.FindChannelSessionKeyByHash(e.Header.ParentHash), hints)) {
    QUOR_TRY_ASSIGN(auto author, key->GetAuthorKeyRing());
    QUOR_TRY(addAccountAndKeyRingHints(store, author->GetHash(), hints));
  }
  return Ok();
}

Result<void> HWMHints(events::Backend& store, const events::Event& e,
                      const events::EventPartChannelHWM& part, ServerHints& hints) {
  QUOR_TRY(Author(store, e, hints));
  // Required, because the message lookup below needs the channel's hash.
  QUOR_TRY_ASSIGN(auto channel, Required(store.FindChannelByHash(e.Header.ParentHash), hints));
  // A mark may name a message that has not reached this device: it goes without that hint.
  // A store that cannot look still fails the gathering.
  auto message = store.FindMessageByHash(part.Message, channel->GetHash());
  if (!message && !quorerr::IsNotFound(message.error())) return Fail(message.error());
  if (message) hints.AddHasherGetServerHinter(**message);
  return Ok();
}

// The parent of these events is a session key, and the key's parent is the channel in which
// messages are looked up. Without the key there is no channel, so the predecessor and the deleted
// messages are skipped and only the author's hints remain. With a known key, a predecessor and
// three deleted messages, seven views are added: the key, the predecessor, the three messages, and
// the author's ring and account.
Result<void> MessageHints(events::Backend& store, const events::Event& e, ServerHints& hints) {
  if (auto key = Optional(store.FindChannelSessionKeyByHash(e.Header.ParentHash), hints)) {
    // The channel is used only for its hash and adds no hint of its own.
    QUOR_TRY_ASSIGN(auto channel, key->GetParent());
    const Bytes channelHash = channel->GetHash();
    if (HasPrev(e))
      QUOR_TRY(Required(store.FindMessageByHash(e.Header.PrevHash, channelHash), hints));
    for (const Bytes& deleted : DeletedMessages(e)) {
      QUOR_TRY(Required(store.FindMessageByHash(deleted, channelHash), hints));
    }
  }
  return Author(store, e, hints);
}

}  // namespace

// Takes the hash of a key ring and reaches the account through the ring's parent. Both must be
// found; if the account is missing, the ring's hint has already been added when the error returns.
Result<void> addAccountAndKeyRingHints(events::Backend& store, BytesView keyring,
                                       ServerHints& hints) {
  QUOR_TRY_ASSIGN(auto ring, Required(store.FindAccountKeyRingByHash(keyring), hints));
  QUOR_TRY(Required(ring->GetParent(), hints));
  return Ok();
}

// Picks the gathering by event kind. Kinds whose references all lie in the header are matched by
// name, while those with references in their main part are matched by type, which also yields the
// part. A failure may leave some hints added, so the caller should not take them as complete after
// an error.
Result<void> GatherHints(events::Backend& store, const events::Event& e, ServerHints& hints) {
  const std::string_view kind = e.EventType();
  // These kinds get no hints, not even for an author.
  if (kind == kinds::EventPartServer || kind == kinds::EventPartAccount ||
      kind == kinds::EventPartDevice) {
    return Ok();
  }
  if (kind == kinds::EventPartAccountKeyRing) return KeyRingHints(store, e, hints);
  if (kind == kinds::EventPartOrg || kind == kinds::EventPartOrgJoinRequest ||
      kind == kinds::EventPartProfile) {
    return Author(store, e, hints);
  }
  if (kind == kinds::EventPartChannel) {
    // A channel's org must be found, whereas OrgMemberHints lets a missing org pass.
    QUOR_TRY(Required(store.FindOrgByHash(e.Header.ParentHash), hints));
    return Author(store, e, hints);
  }
  if (const auto* part = e.As<events::EventPartOrgMemberEvent>()) {
    return OrgMemberHints(store, e, *part, hints);
  }
  if (const auto* part = e.As<events::EventPartChannelMemberEvent>()) {
    return ChannelMemberHints(store, e, *part, hints);
  }
  if (const auto* part = e.As<events::EventPartChannelSessionKey>()) {
    return SessionKeyHints(store, e, *part, hints);
  }
  if (const auto* part = e.As<events::EventPartChannelSessionKeyShare>()) {
    return ShareHints(store, e, *part, hints);
  }
  if (const auto* part = e.As<events::EventPartChannelHWM>())
    return HWMHints(store, e, *part, hints);
  if (kind == kinds::EventPartMessage || kind == kinds::EventPartMessageDeletion ||
      kind == kinds::EventPartChannelRetentionPolicy) {
    return MessageHints(store, e, hints);
  }
  // A kind not handled above is logged and counts as success, so it does not fail the bucket it is
  // in. The length is passed because a string_view need not end in a null character.
  quorlog::Logf("GatherHints: Ignoring: %.*s", static_cast<int>(kind.size()), kind.data());
  return Ok();
}

Result<void> GatherBucketHints(events::Backend& store, std::span<const events::Event> bucket,
                               ServerHints& hints) {
  // Lookups go to the store and not to the bucket, so a required reference to another event of the
  // same bucket is met only if that event is already stored. The first failure ends the loop, with
  // the hints of earlier events kept. An empty bucket succeeds and adds nothing.
  for (const auto& e : bucket) {
    auto gathered = GatherHints(store, e, hints);
    if (!gathered) {
      const std::string_view kind = e.EventType();
      // The new text puts the event's kind before the original error, since the caller otherwise
      // could not tell which kind of event failed.
      return Fail(gathered.error().WithText(Sprintf("GatherHints failed for %.*s: %s",
                                                    static_cast<int>(kind.size()), kind.data(),
                                                    gathered.error().c_str())));
    }
  }
  return Ok();
}

}  // namespace quor::client_backend
