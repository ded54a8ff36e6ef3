// GetAccountFromID: one account row by id, its Email reading as the account's current
// user name (its "username" profile item) when it has one. The row the store holds is
// not changed.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

class getAccountRequest final : public LocalRequestOf<std::shared_ptr<client_backend::AccountRow>> {
 public:
  getAccountRequest(ReplyChan<std::shared_ptr<client_backend::AccountRow>> reply, Bytes account,
                    std::string latest)
      : LocalRequestOf(std::move(reply)),
        accountHashID(std::move(account)),
        latestUsername(std::move(latest)) {}
  std::string Name() const override { return "GetAccountFromID"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto row = internal.Backend->FindAccountRowByHash(accountHashID);
    if (!row) return Reply(Fail(row.error().Wrap(Name())));
    if (latestUsername.empty()) return Reply(std::move(*row));
    auto copy = std::make_shared<client_backend::AccountRow>(**row);
    copy->Email = latestUsername;
    Reply(std::move(copy));
  }

 private:
  Bytes accountHashID;
  std::string latestUsername;
};

}  // namespace

Result<std::shared_ptr<client_backend::AccountRow>> quorAppImpl::GetAccountFromID(
    const Bytes& account_id) {
  // Without the item the latest user name is empty.
  Result<Bytes> latest = GetUserProfile(account_id, "username");
  return SubmitLocal<getAccountRequest>(*this, "GetAccountFromID", [&](auto reply) {
    return new getAccountRequest(std::move(reply), account_id, latest ? *latest : Bytes());
  });
}

}  // namespace quor::quorapp
