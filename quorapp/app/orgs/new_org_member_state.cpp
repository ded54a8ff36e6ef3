// OrgAddMember and NewOrgMemberState: one account's new state in an organisation, one
// member event at the end of the organisation's member chain, confirmed by the server as
// one event.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/bucket_request.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/construct/construct.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Gives an account a new state in an organisation through a single member event, for both public
// methods at the end. Build looks up the organisation, the account, its latest key ring and the
// last member event, then chains the new event to that one. LocalWrite stores the event once the
// server has confirmed it. A failed lookup ends Build with an error and no bucket.
class newOrgMemberStateRequest final : public bucketRequest<void> {
 public:
  newOrgMemberStateRequest(ReplyChan<void> reply, Bytes org, Bytes account, char state)
      : bucketRequest(std::move(reply), "org-add-member", std::move(org)),
        memberAccountHashID(std::move(account)),
        memberState(state) {}
  std::string Name() const override { return "NewOrgMemberState"; }

  // The server confirms the one event on its own.
  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      // Taking front() relies on Build, which on success returns a bucket of exactly one event.
      return StoreConfirmedEvent(internal, reply, eventBucket.front());
    }));
  }

 private:
  // A bucket of the one event.
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) return Fail(org.error().Wrap("FindOrgByHash"));
    orgServerHint = (*org)->Server_hint;
    auto account = store.FindAccountRowByHash(memberAccountHashID);
    if (!account) return Fail(account.error().Wrap("FindAccountRowByHash"));
    // The member event names the account by its key ring, so an account without one cannot be
    // given a state.
    auto ring = store.LatestKeyRingRow(**account);
    if (!ring) return Fail(ring.error().Wrap("accountRow.LatestKeyRing"));
    // An organisation without member events gives an error here, so this request cannot start a
    // chain. NewOrg does that with the creator's "o" event, whose predecessor is empty.
    auto last = getLastOrgMemberEvent(store, orgHashID);
    if (!last) {
      return Fail(last.error().Wrapf("GetLastOrgMemberEvent(0x%s)",
                                     util::HexLower(orgHashID).c_str()));
    }
    QUOR_TRY_ASSIGN(events::Event event, construct::OrgMemberEventEvent(
                                              store, (*org)->Id, *last, (*ring)->Id, memberState));
    events::EventBucket bucket;
    bucket.push_back(std::move(event));
    return bucket;
  }

  Bytes memberAccountHashID;
  char memberState;
};

// Only the name given to SubmitRemote differs between the two callers; the request's own Name() is
// "NewOrgMemberState" for both, and both use "org-add-member".
Result<void> SubmitNewOrgMemberState(quorAppImpl& app, const char* name, const Bytes& org_id,
                                     const Bytes& account_id, uint8_t state) {
  return SubmitRemote<newOrgMemberStateRequest>(app, name, [&](auto reply) {
    return new newOrgMemberStateRequest(std::move(reply), org_id, account_id,
                                        static_cast<char>(state));
  });
}

}  // namespace

// The state is the caller's choice here too: adding a member implies no default.
Result<void> quorAppImpl::OrgAddMember(const Bytes& org_id, const Bytes& member_account_id,
                                       uint8_t state) {
  return SubmitNewOrgMemberState(*this, "OrgAddMember", org_id, member_account_id, state);
}

Result<void> quorAppImpl::NewOrgMemberState(const Bytes& org_id, const Bytes& member_account_id,
                                            uint8_t state) {
  return SubmitNewOrgMemberState(*this, "NewOrgMemberState", org_id, member_account_id, state);
}

}  // namespace quor::quorapp
