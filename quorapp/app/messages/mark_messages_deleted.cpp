// MarkMessagesDeleted: deletes one regular message of a channel for everybody with a signed
// deletion event, sent through "send-message" as a wrapped message.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/messages/message_event_request.h"
#include "quorapp/construct/construct.h"

namespace quor::quorapp {

namespace {

class markMessagesDeletedRequest final : public messageEventRequest {
 public:
  markMessagesDeletedRequest(ReplyChan<void> reply, Bytes org, Bytes channel,
                             std::vector<Bytes> ids)
      : messageEventRequest(std::move(reply), std::move(org), std::move(channel)),
        messages(std::move(ids)) {}
  std::string Name() const override { return "MarkMessagesDeleted"; }

 private:
  Result<events::Event> BuildEvent(client_backend::ClientBackend& store,
                                   const client_backend::ChannelRow&, const Bytes& key) override {
    return construct::DeleteMessagesEvent(store, key, category, messages);
  }

  // The chain of the deleted messages.
  events::MessageCategory category = events::MessageCategoryRegular;
  std::vector<Bytes> messages;
};

}  // namespace

Result<void> quorAppImpl::MarkMessagesDeleted(const Bytes& org_id, const Bytes& channel_id,
                                              const std::vector<Bytes>& message_ids) {
  if (message_ids.size() != 1) {
    return Failf("MarkMessagesDeleted can only handle 1 message: found %d",
                 static_cast<int>(message_ids.size()));
  }
  return SubmitRemote<markMessagesDeletedRequest>(*this, "MarkMessagesDeleted", [&](auto reply) {
    return new markMessagesDeletedRequest(std::move(reply), org_id, channel_id, message_ids);
  });
}

}  // namespace quor::quorapp
