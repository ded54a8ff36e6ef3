// OrgAddMember and NewOrgMemberState: one account's new state in an organisation, one
// member event at the end of the organisation's member chain, confirmed by the server as
// one event.

#include "quorapp/app_impl.h"
#include "quorapp/construct/construct.h"
#include "quorapp/local_write.h"
#include "quorapp/membership.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/requests.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Carries one member event from building to storing. LocalRead fills event and orgServerHint,
// TransportRequest sends both, and LocalWrite stores event.front(), so the later two steps rely on
// a LocalRead that returned true.
class newOrgMemberStateRequest final : public RemoteRequestOf<void> {
 public:
  newOrgMemberStateRequest(ReplyChan<void> reply, Bytes org, Bytes account, char state)
      : RemoteRequestOf(std::move(reply)),
        orgHashID(std::move(org)),
        memberAccountHashID(std::move(account)),
        memberState(state) {}
  std::string Name() const override { return "NewOrgMemberState"; }

  // On a build failure the caller gets its answer here, and false reports that there is nothing to
  // send; on success no reply is given until LocalWrite.
  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    auto built = Build(*internal.Backend);
    if (!built) {
      Reply(Fail(built.error()));
      return false;
    }
    // Clearing first keeps the bucket at exactly one event even if this step runs again, which
    // event.front() in LocalWrite depends on.
    event.clear();
    event.push_back(std::move(*built));
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "org-add-member";
    args.Method = "POST";
    args.OrgHashID = orgHashID;
    args.OrgServerHint = orgServerHint;
    // Assigned without std::move, because LocalWrite still reads event.front() after the request
    // has gone out.
    args.EventBucket = event;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  // The caller's single success or failure comes from LocalWriteReply; the lambda gives it the
  // step that stores the event that was sent.
  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(
        reply, [&]() -> Result<void> { return StoreConfirmedEvent(internal, reply, event.front()); }));
  }

 private:
  // Does the lookups in sequence, each needing a row or id found before, and stops at the first
  // failure, wrapped with the name of that lookup. An unknown organisation is therefore reported
  // before an unknown account.
  Result<events::Event> Build(client_backend::ClientBackend& store) {
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) return Fail(org.error().Wrap("FindOrgByHash"));
    orgServerHint = (*org)->Server_hint;
    auto account = store.FindAccountRowByHash(memberAccountHashID);
    if (!account) return Fail(account.error().Wrap("FindAccountRowByHash"));
    auto ring = store.LatestKeyRingRow(**account);
    if (!ring) return Fail(ring.error().Wrap("accountRow.LatestKeyRing"));
    // The new event is built on the organisation's last member event, so this is read from the
    // store at build time and not when the request is created.
    auto last = getLastOrgMemberEvent(store, orgHashID);
    if (!last) {
      return Fail(last.error().Wrapf("GetLastOrgMemberEvent(0x%s)",
                                     util::HexLower(orgHashID).c_str()));
    }
    return construct::OrgMemberEventEvent(store, (*org)->Id, *last, (*ring)->Id, memberState);
  }

  Bytes orgHashID, orgServerHint, memberAccountHashID;
  char memberState;
  events::EventBucket event;  // the one event
};

// The name reaches SubmitRemote only; the request's own Name() is "NewOrgMemberState" for both
// public operations.
Result<void> SubmitNewOrgMemberState(quorAppImpl& app, const char* name, const Bytes& org_id,
                                     const Bytes& account_id, uint8_t state) {
  return SubmitRemote<newOrgMemberStateRequest>(app, name, [&](auto reply) {
    // The cast keeps the eight bits but can change the printed number: where char is signed, state
    // 200 is held as -56.
    return new newOrgMemberStateRequest(std::move(reply), org_id, account_id,
                                        static_cast<char>(state));
  });
}

}  // namespace

Result<void> quorAppImpl::OrgAddMember(const Bytes& org_id, const Bytes& member_account_id,
                                       uint8_t state) {
  return SubmitNewOrgMemberState(*this, "OrgAddMember", org_id, member_account_id, state);
}

Result<void> quorAppImpl::NewOrgMemberState(const Bytes& org_id, const Bytes& member_account_id,
                                            uint8_t state) {
  return SubmitNewOrgMemberState(*this, "NewOrgMemberState", org_id, member_account_id, state);
}

}  // namespace quor::quorapp
