// GetOrg: one organisation row by id; a missing one is an error.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

// Looks the row up by hash on the dispatcher and replies once, with a shared pointer to the row or
// an error.
class getOrgRequest final : public LocalRequestOf<std::shared_ptr<client_backend::OrgRow>> {
 public:
  getOrgRequest(ReplyChan<std::shared_ptr<client_backend::OrgRow>> reply, Bytes org)
      : LocalRequestOf(std::move(reply)), orgHashID(std::move(org)) {}
  std::string Name() const override { return "GetOrg"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    // A failed lookup is passed on with the request's name in front; no empty pointer is made up
    // for a missing organisation.
    auto row = internal.Backend->FindOrgRowByHash(orgHashID);
    if (!row) return Reply(Fail(row.error().Wrap(Name())));
    Reply(std::move(*row));
  }

 private:
  Bytes orgHashID;
};

}  // namespace

Result<std::shared_ptr<client_backend::OrgRow>> quorAppImpl::GetOrg(const Bytes& org_id) {
  return SubmitLocal<getOrgRequest>(
      *this, "GetOrg", [&](auto reply) { return new getOrgRequest(std::move(reply), org_id); });
}

}  // namespace quor::quorapp
