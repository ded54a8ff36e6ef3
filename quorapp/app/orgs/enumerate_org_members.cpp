// EnumerateOrgMembers: the newest member event of each current member of an organisation.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/app/requests.h"

namespace quor::quorapp {

namespace {

// Runs getOrgMembers on the dispatcher's store and replies once, with either the rows or an error
// that carries the request's name.
class enumerateOrgMembersRequest final
    : public LocalRequestOf<RowList<client_backend::OrgMemberEventRow>> {
 public:
  enumerateOrgMembersRequest(ReplyChan<RowList<client_backend::OrgMemberEventRow>> reply,
                             Bytes org)
      : LocalRequestOf(std::move(reply)), OrgHashID(std::move(org)) {}
  std::string Name() const override { return "EnumerateOrgMembers"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    // The organisation's own row is not looked up first, unlike the channel's in
    // enumerateChannelMembersRequest, so an unknown id is not reported as such here. Banned
    // accounts are already filtered out of the result.
    auto members = getOrgMembers(*internal.Backend, OrgHashID);
    if (!members) return Reply(Fail(members.error().Wrap(Name())));
    Reply(std::move(*members));
  }

 private:
  Bytes OrgHashID;
};

}  // namespace

Result<RowList<client_backend::OrgMemberEventRow>> quorAppImpl::EnumerateOrgMembers(
    const Bytes& org_id) {
  return SubmitLocal<enumerateOrgMembersRequest>(*this, "EnumerateOrgMembers", [&](auto reply) {
    return new enumerateOrgMembersRequest(std::move(reply), org_id);
  });
}

}  // namespace quor::quorapp
