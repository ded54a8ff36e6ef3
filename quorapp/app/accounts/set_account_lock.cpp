// SetAccountLock: asks the server to lock the account with a lock type it judges.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/address.h"

namespace quor::quorapp {

namespace {

// Sends one POST whose parameters are the user name and the lock type, then passes the server's
// verdict to the waiting caller. SetAccountLock builds the request with its own copies of both
// values; nothing is read from or written to the store here.
class setAccountLockRequest final : public RemoteRequestOf<void> {
 public:
  setAccountLockRequest(ReplyChan<void> reply, apptypes::AccountIdentifier id, int64_t type)
      : RemoteRequestOf(std::move(reply)), accountIdentifier(std::move(id)), lockType(type) {}
  std::string Name() const override { return "SetAccountLock"; }
  // The request already holds all it sends, so there is nothing to look up first.
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }
  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    // The identifier's server address is not sent.
    return internal.Transporter->ForegroundTask(
        {}, "POST",
        quorapphttp::ComputeAccountActionHTTPAddress(
            "set-account-lock", {{"username", {accountIdentifier.Username}},
                                 {"lockType", {std::to_string(lockType)}}}),
        std::nullopt);
  }
  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    // The callback is empty because an accepted lock leaves no local row to change.
    Reply(LocalWriteReply<void>(reply, []() -> Result<void> { return Ok(); }));
  }

 private:
  apptypes::AccountIdentifier accountIdentifier;
  // Travels as decimal text, so 2 is sent as "2". Negative values go out too: the server decides
  // which types exist.
  int64_t lockType;
};

}  // namespace

Result<void> quorAppImpl::SetAccountLock(const apptypes::AccountIdentifier& id, int64_t lock_type) {
  return SubmitRemote<setAccountLockRequest>(*this, "SetAccountLock", [&](auto reply) {
    return new setAccountLockRequest(std::move(reply), id, lock_type);
  });
}

}  // namespace quor::quorapp
