// EnumerateMessages: a channel's messages by the store's filters (none, "limit",
// "paging-before-id", "paging-from-id", "paging-after-id").

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

using Messages = RowList<client_backend::MessageRow>;

class enumerateMessagesRequest final : public LocalRequestOf<Messages> {
 public:
  enumerateMessagesRequest(ReplyChan<Messages> reply, Bytes channel, StringMap filters)
      : LocalRequestOf(std::move(reply)),
        channelHashID(std::move(channel)),
        filters(std::move(filters)) {}
  std::string Name() const override { return "EnumerateMessages"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto rows = internal.Backend->EnumerateMessages(channelHashID, filters);
    if (!rows) return Reply(Fail(rows.error().Wrap(Name())));
    Reply(std::move(*rows));
  }

 private:
  Bytes channelHashID;
  client_backend::MessageFilters filters;
};

}  // namespace

// The organisation id is not used.
Result<Messages> quorAppImpl::EnumerateMessages(const Bytes&, const Bytes& channel_id,
                                                const StringMap& filter) {
  return SubmitLocal<enumerateMessagesRequest>(*this, "EnumerateMessages", [&](auto reply) {
    return new enumerateMessagesRequest(std::move(reply), channel_id, filter);
  });
}

}  // namespace quor::quorapp
