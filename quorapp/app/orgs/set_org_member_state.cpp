// SetOrgMemberState: one new state for several accounts of an organisation, one member event
// each, chained in the caller's order at the end of the organisation's member chain.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/bucket_request.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/construct/construct.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Builds a chain of member events, one for each account, and returns it as the bucket of the
// request. Build starts from the hash of the organisation's last member event and gives each new
// event the hash of the one before, so the chain follows the order of the account list. It also
// sets orgServerHint from the organisation's row.
class setOrgMemberStateRequest final : public bucketRequest<void> {
 public:
  setOrgMemberStateRequest(ReplyChan<void> reply, Bytes org, std::vector<Bytes> accounts,
                           char state)
      : bucketRequest(std::move(reply), "set-org-member-state", std::move(org)),
        memberAccountHashIDs(std::move(accounts)),
        memberState(state) {}
  std::string Name() const override { return "SetOrgMemberState"; }

 private:
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) return Fail(org.error().Wrap("FindOrgByHash"));
    orgServerHint = (*org)->Server_hint;
    auto last = getLastOrgMemberEvent(store, orgHashID);
    if (!last) {
      return Fail(last.error().Wrapf("GetLastOrgMemberEvent(0x%s)",
                                     util::HexLower(orgHashID).c_str()));
    }
    // With accounts A and B and last stored event L, the event for A follows L and the event for B
    // follows the one for A.
    Bytes prev = *last;
    events::EventBucket bucket;
    // An unknown account or a missing key ring fails the whole build, and since the bucket is
    // local, no partial chain gets out. An empty account list gives an empty bucket without an
    // error.
    for (const Bytes& account_id : memberAccountHashIDs) {
      auto account = store.FindAccountRowByHash(account_id);
      if (!account) {
        return Fail(account.error().Wrapf("FindAccountRowByHash(%s)",
                                          util::HexLower(account_id).c_str()));
      }
      auto ring = store.LatestKeyRingRow(**account);
      if (!ring) return Fail(ring.error().Wrap("accountRow.LatestKeyRing"));
      QUOR_TRY_ASSIGN(events::Event member, construct::OrgMemberEventEvent(
                                                store, (*org)->Id, prev, (*ring)->Id, memberState));
      // The hash has to be read before the next line moves the event away.
      prev = member.Footer.Hash;
      bucket.push_back(std::move(member));
    }
    return bucket;
  }

  std::vector<Bytes> memberAccountHashIDs;
  char memberState;
};

}  // namespace

Result<void> quorAppImpl::SetOrgMemberState(const Bytes& org_id,
                                            const std::vector<Bytes>& member_account_ids,
                                            uint8_t state) {
  return SubmitRemote<setOrgMemberStateRequest>(*this, "SetOrgMemberState", [&](auto reply) {
    // The state arrives as a number and goes on as the letter with that code: 109 becomes 'm'.
    return new setOrgMemberStateRequest(std::move(reply), org_id, member_account_ids,
                                        static_cast<char>(state));
  });
}

}  // namespace quor::quorapp
