// SetChannelRetentionPolicy: how long a channel's regular messages are kept, as a signed
// policy event sent through "send-message" as a wrapped message. Each new policy follows
// the channel's newest stored one.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/messages/message_event_request.h"
#include "quorlib/events/retention_policy.h"

namespace quor::quorapp {

namespace {

class setChannelRetentionRequest final : public messageEventRequest {
 public:
  setChannelRetentionRequest(ReplyChan<void> reply, Bytes org, Bytes channel, int32_t days,
                             int32_t count)
      : messageEventRequest(std::move(reply), std::move(org), std::move(channel)),
        maxDays(days),
        maxMessages(count) {}
  std::string Name() const override { return "SetChannelRetentionPolicy"; }

 private:
  Result<events::Event> BuildEvent(client_backend::ClientBackend& store,
                                   const client_backend::ChannelRow& channel,
                                   const Bytes& key) override {
    QUOR_TRY_ASSIGN(Bytes prev, getLatestRetentionPolicyMessageHashID(store, channel.Id));
    return constructChannelRetentionPolicyEvent(store, key, prev);
  }

  Result<events::Event> constructChannelRetentionPolicyEvent(client_backend::ClientBackend& store,
                                                             const Bytes& key, const Bytes& prev) {
    auto part = std::make_shared<events::EventPartChannelRetentionPolicy>();
    part->MessageCategory = events::MessageCategoryRegular;
    part->MaxDays = maxDays;
    part->MaxMessages = maxMessages;
    events::Event event(std::move(part));
    event.Header.ParentHash = key;
    event.Header.PrevHash = prev;
    QUOR_TRY_WRAP("Finalize", event.Finalize(&store));
    return event;
  }

  int32_t maxDays, maxMessages;
};

}  // namespace

Result<void> quorAppImpl::SetChannelRetentionPolicy(const Bytes& org_id, const Bytes& channel_id,
                                                    int32_t max_days, int32_t max_messages) {
  // Refused here with the rules' own texts: a server might take a negative limit, and then
  // every device, this one too, would fail to store the policy.
  if (max_days < 0) return Failf("Invalid eventPart.MaxDays: %d", max_days);
  if (max_messages < 0) return Failf("Invalid eventPart.MaxMessages: %d", max_messages);
  return SubmitRemote<setChannelRetentionRequest>(
      *this, "SetChannelRetentionPolicy", [&](auto reply) {
        return new setChannelRetentionRequest(std::move(reply), org_id, channel_id, max_days,
                                              max_messages);
      });
}

}  // namespace quor::quorapp
