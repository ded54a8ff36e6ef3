// SetOrgMemberState: one new state for several accounts of an organisation, one member event
// each, chained in the caller's order at the end of the organisation's member chain.

#include "quorapp/app_impl.h"
#include "quorapp/construct/construct.h"
#include "quorapp/local_write.h"
#include "quorapp/membership.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/requests.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Carries one request through its three steps. LocalRead builds the events and keeps them in
// eventBucket, TransportRequest sends them, and LocalWrite stores the same events, so the steps
// depend on running in that order on one object.
class setOrgMemberStateRequest final : public RemoteRequestOf<void> {
 public:
  setOrgMemberStateRequest(ReplyChan<void> reply, Bytes org, std::vector<Bytes> accounts,
                           char state)
      : RemoteRequestOf(std::move(reply)),
        orgHashID(std::move(org)),
        memberAccountHashIDs(std::move(accounts)),
        memberState(state) {}
  std::string Name() const override { return "SetOrgMemberState"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    auto built = Build(*internal.Backend);
    if (!built) {
      // The caller gets its answer here when building fails, with the name of the failed lookup in
      // the error.
      Reply(Fail(built.error()));
      return false;
    }
    eventBucket = std::move(*built);
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "set-org-member-state";
    args.Method = "POST";
    args.OrgHashID = orgHashID;
    args.OrgServerHint = orgServerHint;
    // Passed on without a move, because LocalWrite still needs the bucket.
    args.EventBucket = eventBucket;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      return StoreConfirmedBucket(internal, reply, eventBucket);
    }));
  }

 private:
  // Gathers the events in a local bucket, so a failure at a later account returns the error and
  // leaves eventBucket as it was.
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) {
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) return Fail(org.error().Wrap("FindOrgByHash"));
    // Kept for TransportRequest, which sends it along with the organisation's hash.
    orgServerHint = (*org)->Server_hint;
    auto last = getLastOrgMemberEvent(store, orgHashID);
    if (!last) {
      return Fail(last.error().Wrapf("GetLastOrgMemberEvent(0x%s)",
                                     util::HexLower(orgHashID).c_str()));
    }
    // Each event points at the hash of the one before it. For accounts A and B, A's event follows
    // the last stored member event and B's follows A's, so the events cannot be reordered
    // afterwards.
    Bytes prev = *last;
    events::EventBucket bucket;
    for (const Bytes& account_id : memberAccountHashIDs) {
      auto account = store.FindAccountRowByHash(account_id);
      if (!account) {
        return Fail(account.error().Wrapf("FindAccountRowByHash(%s)",
                                          util::HexLower(account_id).c_str()));
      }
      // The event refers to the account's latest key ring row, not to the account row.
      auto ring = store.LatestKeyRingRow(**account);
      if (!ring) return Fail(ring.error().Wrap("accountRow.LatestKeyRing"));
      QUOR_TRY_ASSIGN(events::Event member, construct::OrgMemberEventEvent(
                                                store, (*org)->Id, prev, (*ring)->Id, memberState));
      // Must be read before the next line moves the event away.
      prev = member.Footer.Hash;
      bucket.push_back(std::move(member));
    }
    return bucket;
  }

  Bytes orgHashID, orgServerHint;
  std::vector<Bytes> memberAccountHashIDs;
  char memberState;
  events::EventBucket eventBucket;
};

}  // namespace

Result<void> quorAppImpl::SetOrgMemberState(const Bytes& org_id,
                                            const std::vector<Bytes>& member_account_ids,
                                            uint8_t state) {
  return SubmitRemote<setOrgMemberStateRequest>(*this, "SetOrgMemberState", [&](auto reply) {
    // The request takes its own copies of the ids, so it does not lean on the caller's references.
    return new setOrgMemberStateRequest(std::move(reply), org_id, member_account_ids,
                                        static_cast<char>(state));
  });
}

}  // namespace quor::quorapp
