/*
 * Serialises, parses and checks the deletion of a message. Verification goes from the event's
 * ParentHash to a session key, from there to its channel, and looks the listed message up within
 * that channel. The owner of the message then decides which permission the author must have had in
 * the channel at the event's server time. Hashes that were found are collected under a mutex for
 * VerifiedMessages to hand out.
 */
#include "quorlib/events/message_deletion.h"

#include "quorlib/events/backend.h"
#include "quorlib/events/fields.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message_rules.h"
#include "quorlib/events/permission.h"
#include "quorlib/quorerr/no_rows.h"

namespace quor::events {
namespace {

// `err` with the text "<prefix><err>", keeping it as cause.
std::unexpected<Error> Prefixed(const Error& err, const char* prefix) {
  return Fail(err.WithText(prefix + err.Text()));
}

}  // namespace

// Written out by hand because a mutex can't be copied; the copy starts with its own mutex and an
// empty list of verified messages.
EventPartMessageDeletion::EventPartMessageDeletion(const EventPartMessageDeletion& other)
    : EventPartMain(), Category(other.Category), Messages(other.Messages) {}

std::string_view EventPartMessageDeletion::eventType() const {
  return kinds::EventPartMessageDeletion;
}

std::vector<Bytes> EventPartMessageDeletion::partsAsByteArrays() const {
  std::vector<Bytes> parts;
  parts.push_back(EncodeUint16(Category));
  AppendList(parts, Messages);
  return parts;
}

// Returns a copy made under the lock, so a verification running on another thread can't change the
// list while the caller walks it.
std::vector<Bytes> EventPartMessageDeletion::VerifiedMessages() const {
  std::lock_guard lock(mu_);
  return verifiedMessages_;
}

Result<void> EventPartMessageDeletion::verify(const Event& event) const {
  QUOR_TRY(VerifyMessageParentHash(event));
  if (Category != MessageCategoryRegular) return Failf("Unsupported Category: %d", int{Category});
  return verifyMessages(event);
}

Result<void> EventPartMessageDeletion::verifyMessages(const Event& event) const {
  if (Messages.size() != 1) {
    return Failf("Expecting 1 message to delete, found %zu", Messages.size());
  }
  {
    std::lock_guard lock(mu_);
    verifiedMessages_.clear();
  }
  Backend& backend = event.backend();
  auto key = backend.FindChannelSessionKeyByHash(event.Header.ParentHash);
  if (!key) return Prefixed(key.error(), "FindChannelSessionKeyByHash: ");
  auto channel = (*key)->GetParent();
  if (!channel) return Prefixed(channel.error(), "csk.GetParent: ");
  auto author = event.Account();
  if (!author) return Prefixed(author.error(), "Event.Account() failed: ");
  const Bytes author_hash = (*author)->GetHash();
  const Bytes channel_hash = (*channel)->GetHash();

  // Starts at the lower level and can only be raised. A message that a device skips leaves it at
  // member, so in that case just membership is asked for.
  Permission level = PermissionMember;
  for (const Bytes& hash : Messages) {
    auto msg = backend.FindMessageByHash(hash, channel_hash);
    if (!msg) {
      // A device may not hold the message (it lies outside what it has synced); the server
      // holds every message. A failure to look is never a reason to skip.
      if (!backend.IsServer() && quorerr::IsNotFound(msg.error())) continue;
      return Prefixed(msg.error(), "FindMessageByHash: ");
    }
    auto owner = (*msg)->GetAccount();
    if (!owner) return Prefixed(owner.error(), "msg.GetAccount: ");
    {
      // The lock covers just the append and isn't held during the backend calls, so readers don't
      // wait for lookups.
      std::lock_guard lock(mu_);
      verifiedMessages_.push_back(hash);
    }
    if ((*owner)->GetHash() != author_hash) level = PermissionAdmin;
  }
  // The time passed is the event's server creation time, not the current clock, so checking an old
  // deletion again asks about the same moment.
  return VerifyChannelPermissionAtTime(**channel, **author, level,
                                       event.Header.Auxiliary.ServerCreationTime);
}

Result<std::shared_ptr<EventPartMain>> newEventPartMessageDeletion(
    std::span<const BytesView> parts) {
  return ParseMainPart<EventPartMessageDeletion>(parts,
                                                 [](EventPartMessageDeletion& p, PartReader& r) {
                                                   p.Category = r.ReadUint16();
                                                   p.Messages = r.ReadList();
                                                 });
}

}  // namespace quor::events
