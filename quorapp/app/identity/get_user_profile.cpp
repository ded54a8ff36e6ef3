// GetUserProfile and GetProfile: one profile item of an account (of the own account for
// GetProfile), from the store's newest row of that author and item.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Looks up one profile item on the local request pool. It owns copies of the account id and the
// item name, so it does not depend on the caller's references while it waits for a worker.
class getProfileRequest final : public LocalRequestOf<Bytes> {
 public:
  getProfileRequest(ReplyChan<Bytes> reply, Bytes account, std::string name)
      : LocalRequestOf(std::move(reply)), accountHashID(std::move(account)), item(std::move(name)) {}
  std::string Name() const override { return "GetProfile"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto rows = internal.Backend->EnumerateRowsAs<client_backend::ProfileRow>(
        "where author = ? and item = ?",
        {client_backend::OwnedArg::Blob(accountHashID), client_backend::OwnedArg::Text(item)});
    if (!rows) return Reply(Fail(rows.error().Wrap(Name())));
    // A missing item is a failure, while a stored item with empty content succeeds with empty
    // bytes. GetAccountFromID counts on the failure to tell that an account has no user name item.
    if (rows->empty()) {
      return Reply(Failf("%s profile item %s not found for account %s", Name().c_str(),
                         item.c_str(), util::HexLower(accountHashID).c_str()));
    }
    // The first row is taken as the newest, so the answer depends on the order in which
    // EnumerateRowsAs lists the rows.
    Reply(rows->front()->Content);
  }

 private:
  Bytes accountHashID;
  std::string item;
};

}  // namespace

Result<Bytes> quorAppImpl::GetUserProfile(const Bytes& account_id, const std::string& item) {
  return SubmitLocal<getProfileRequest>(*this, "GetProfile", [&](auto reply) {
    return new getProfileRequest(std::move(reply), account_id, item);
  });
}

// Only the own account's id is read here, on the caller's task; the item itself goes through
// GetUserProfile and the request pool like that of other accounts.
Result<Bytes> quorAppImpl::GetProfile(const std::string& item) {
  QUOR_TRY_ASSIGN(auto backend, backendFor("GetProfile"));
  Result<std::shared_ptr<client_backend::AccountRow>> account = backend->GetLocalAccountRow();
  if (!account) {
    quorlog::Logf("Error getting local account: %s", account.error().c_str());
    return Fail(account.error());
  }
  return GetUserProfile((*account)->Id, item);
}

}  // namespace quor::quorapp
