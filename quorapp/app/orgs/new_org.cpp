// NewOrg: creates an organisation on the server with the creator as owner and the further
// members asked for, stores the confirmed events and answers the organisation's id (also
// when the store refuses them: the long poll stores them later; see creationRequest).
// NewOrgWithRow answers with it the row of an organisation the store refused.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/bucket_request.h"
#include "quorapp/construct/construct.h"
#include "quorapp/types/app_records.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

class newOrgRequest final : public creationRequest<NewOrgResult> {
 public:
  newOrgRequest(ReplyChan<NewOrgResult> reply, std::shared_ptr<StoreRefusals> refusals,
                std::string name_, std::vector<apptypes::OrgMemberEventRequest> requests)
      : creationRequest(std::move(reply), "new-org", "organisation", std::move(refusals)),
        name(std::move(name_)),
        eventRequests(std::move(requests)) {}
  std::string Name() const override { return "NewOrg"; }

 private:
  // The organisation, the creator's "o" event and one event per member request, chained.
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    auto ring = store.MyKeyRingRow();
    if (!ring) return Fail(ring.error().Wrap("MyKeyRingRow "));
    events::EventBucket bucket;
    QUOR_TRY_ASSIGN(events::Event org, construct::OrgEvent(store, name));
    const Bytes org_id = org.Footer.Hash;
    bucket.push_back(std::move(org));
    QUOR_TRY_ASSIGN(events::Event owner,
                    construct::OrgMemberEventEvent(store, org_id, {}, (*ring)->Id, 'o'));
    bucket.push_back(std::move(owner));
    for (const apptypes::OrgMemberEventRequest& r : eventRequests) {
      QUOR_TRY_ASSIGN(events::Event member,
                      construct::OrgMemberEventEvent(store, org_id, bucket.back().Footer.Hash,
                                                     r.AccountKeyRingHash,
                                                     static_cast<char>(r.State)));
      bucket.push_back(std::move(member));
    }
    return bucket;
  }

  // The organisation's id; when the store refused the events, also the row it makes of the
  // organisation event once the poll stores it. A row that cannot be made is logged: the
  // id is answered all the same.
  NewOrgResult Answer(const dispatch::DispatcherInternal& internal, bool stored) override {
    NewOrgResult out{eventBucket.front().Footer.Hash, nullptr};
    if (stored) return out;
    auto row = internal.Backend->OrgRowOfEvent(eventBucket.front());
    if (row) {
      out.Unstored = std::move(*row);
    } else {
      quorlog::Logf("error: %s: OrgRowOfEvent failed: %s", Name().c_str(), row.error().c_str());
    }
    return out;
  }

  std::string name;
  std::vector<apptypes::OrgMemberEventRequest> eventRequests;
};

}  // namespace

Result<NewOrgResult> quorAppImpl::NewOrgWithRow(
    const std::string& name, const std::vector<apptypes::OrgMemberEventRequest>& members) {
  return SubmitRemote<newOrgRequest>(*this, "NewOrg", [&](auto reply) {
    return new newOrgRequest(std::move(reply), storeRefusals_, name, members);
  });
}

Result<Bytes> quorAppImpl::NewOrg(const std::string& name,
                                  const std::vector<apptypes::OrgMemberEventRequest>& members) {
  QUOR_TRY_ASSIGN(NewOrgResult made, NewOrgWithRow(name, members));
  return std::move(made.Id);
}

}  // namespace quor::quorapp
