// GetPeerAccountDataFromEmail: the one account whose current user name is `username`: its
// "username" profile item when it has one, its Email otherwise.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

// The profile's content is stored as a blob and the account's Email as text, which SQLite
// never finds equal: the content is compared as text.
constexpr const char* kByCurrentName =
    "left join (select content, author from profile_items where item='username') p\n"
    "\t\ton account.id=p.author where ifnull(cast(p.content as text), email) = ?";

class getPeerAccountDataFromEmailRequest final
    : public LocalRequestOf<std::shared_ptr<client_backend::AccountRow>> {
 public:
  getPeerAccountDataFromEmailRequest(ReplyChan<std::shared_ptr<client_backend::AccountRow>> reply,
                                     std::string name)
      : LocalRequestOf(std::move(reply)), peerUsername(std::move(name)) {}
  std::string Name() const override { return "GetPeerAccountDataFromEmail"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto rows = internal.Backend->EnumerateRowsAs<client_backend::AccountRow>(
        kByCurrentName, {client_backend::OwnedArg::Text(peerUsername)});
    if (!rows) return Reply(Fail(rows.error().Wrap(Name())));
    if (rows->size() != 1) {
      return Reply(Failf("%s failed: Got %d peers for the username %s", Name().c_str(),
                         static_cast<int>(rows->size()), peerUsername.c_str()));
    }
    Reply(std::move(rows->front()));
  }

 private:
  std::string peerUsername;
};

}  // namespace

Result<std::shared_ptr<client_backend::AccountRow>> quorAppImpl::GetPeerAccountDataFromEmail(
    const std::string& username) {
  return SubmitLocal<getPeerAccountDataFromEmailRequest>(
      *this, "GetPeerAccountDataFromEmail", [&](auto reply) {
        return new getPeerAccountDataFromEmailRequest(std::move(reply), username);
      });
}

}  // namespace quor::quorapp
