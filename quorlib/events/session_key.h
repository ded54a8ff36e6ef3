#pragma once

// EventPartChannelSessionKey: a new session key of a channel, announced (at the channel's
// creation and at every rotation) without the key itself. It records the channel state its
// author saw: the last organisation and channel member events and the last message of each
// chat category. Its parent is the channel; it follows the channel's latest session key or,
// with an empty PrevHash, stands on its own. Any channel member may make one.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::events {

class EventPartChannelSessionKey final : public EventPartMain {
 public:
  // The size of KeyHash: the labelled hash of the key (symmetric::SymmetricKey::Hash).
  static constexpr size_t kKeyHashSize = 43;

  // Hash of the organisation's last member event at the server time.
  Bytes LastOrgMemberEvent;
  // Hash of the channel's newest member event.
  Bytes LastChannelMemberEvent;
  // The chat categories (1, then 2) that have a message, as "1, 2", "1", "2" or "".
  std::string LastMsgCategories;
  // The hashes of the last message of each listed category, concatenated (32 bytes each).
  Bytes LastMsgPerCategory;
  // The session key's hash, exactly 43 bytes.
  Bytes KeyHash;
  // The public key of the channel's integration box key pair, fresh for each session key.
  Bytes IntegrationPublicKey;
  // That pair's secret key encrypted with the session key (KeyPair::Export).
  Bytes IntegrationSecret;

  std::string_view eventType() const override;
  // The 7 fields in declaration order.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: PrevHash empty or the channel's latest session key (else the transient
  // ErrNotEndOfChain; no server-time comparison); a known channel; an author who is a channel
  // member at the server time; LastOrgMemberEvent the organisation's last member event at
  // the server time ("FindChannelByHash failed: %s", "AccountStateAtTime failed: %s",
  // ErrNotEndOfChain); LastChannelMemberEvent the channel's newest member event
  // (ErrNotEndOfChain); a 43-byte KeyHash ("Wrong keyHash size, expecting 43, found %d").
  // LastMsgCategories and LastMsgPerCategory are not verified. Lookup errors are returned
  // unchanged.
  Result<void> verify(const Event& event) const override;
};

// The 7 fields; fewer parts are malformed.
Result<std::shared_ptr<EventPartMain>> newEventPartChannelSessionKey(
    std::span<const BytesView> parts);

}  // namespace quor::events
