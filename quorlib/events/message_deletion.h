#pragma once

// EventPartMessageDeletion: the deletion of one message of a channel. It travels wrapped as
// a message of category 10002, below the channel's session key current at its server time,
// and has no predecessor. Deleting one's own message needs channel membership, deleting
// another account's message needs channel admin.

#include "quorlib/events/categories.h"
#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quor::events {

class EventPartMessageDeletion final : public EventPartMain {
 public:
  // The category of the deleted messages; only MessageCategoryRegular is supported.
  events::MessageCategory Category = MessageCategoryRegular;
  // The hashes of the deleted messages; exactly one.
  std::vector<Bytes> Messages;

  EventPartMessageDeletion() = default;
  // Copies the fields, not the result of a verification.
  EventPartMessageDeletion(const EventPartMessageDeletion& other);
  EventPartMessageDeletion& operator=(const EventPartMessageDeletion&) = delete;

  std::string_view eventType() const override;
  // Category, message count, message hashes.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: the parent rule of messages, Category 1 ("Unsupported Category: %d"), exactly
  // one hash ("Expecting 1 message to delete, found %d"), then each listed message that the
  // store holds in the channel: found messages fill VerifiedMessages(), and one of another
  // account raises the permission needed to channel admin. A message not held is skipped on
  // a device and fails on the server ("FindMessageByHash: %v"); a failure to look fails
  // everywhere. Other errors: "FindChannelSessionKeyByHash: %v", "csk.GetParent: %v",
  // "Event.Account() failed: %v", "msg.GetAccount: %v".
  Result<void> verify(const Event& event) const override;
  std::optional<MessageCategory> encapsulateAsMessageCategory() const override {
    return MessageCategoryMessageDeletion;
  }

  // The hashes of the listed messages that the latest verification found in the store (reset
  // at the start of each verification). The store deletes exactly these.
  std::vector<Bytes> VerifiedMessages() const;

 private:
  Result<void> verifyMessages(const Event& event) const;

  mutable std::mutex mu_;  // guards verifiedMessages_
  mutable std::vector<Bytes> verifiedMessages_;
};

// Category, Messages.
Result<std::shared_ptr<EventPartMain>> newEventPartMessageDeletion(
    std::span<const BytesView> parts);

}  // namespace quor::events
