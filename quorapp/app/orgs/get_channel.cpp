// GetChannel: one channel row by id; a missing one is an error.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

// Looks the row up by hash on the dispatcher and replies once. The caller gets a shared pointer to
// the row.
class getChannelRequest final
    : public LocalRequestOf<std::shared_ptr<client_backend::ChannelRow>> {
 public:
  getChannelRequest(ReplyChan<std::shared_ptr<client_backend::ChannelRow>> reply, Bytes channel)
      : LocalRequestOf(std::move(reply)), channelHashID(std::move(channel)) {}
  std::string Name() const override { return "GetChannel"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    // The lookup's own error serves as the answer for a missing channel; it is only wrapped with
    // the request's name, so that the caller can tell which operation failed.
    auto row = internal.Backend->FindChannelRowByHash(channelHashID);
    if (!row) return Reply(Fail(row.error().Wrap(Name())));
    Reply(std::move(*row));
  }

 private:
  Bytes channelHashID;
};

}  // namespace

Result<std::shared_ptr<client_backend::ChannelRow>> quorAppImpl::GetChannel(
    const Bytes& channel_id) {
  return SubmitLocal<getChannelRequest>(*this, "GetChannel", [&](auto reply) {
    return new getChannelRequest(std::move(reply), channel_id);
  });
}

}  // namespace quor::quorapp
