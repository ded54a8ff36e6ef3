// RotateChannelSessionKey: a new session key for a channel with a share for every current
// member, sent alone to "rotate-keys" as a raw event bucket.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/orgs/rotation.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/address.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"

namespace quor::quorapp {

namespace {

// Fills one bucket of events from the local store, posts it, and hands that same bucket on for
// storing. LocalRead sets eventBucket and both server hints through Build; TransportRequest turns
// them into the headers and the body; LocalWrite passes the bucket to StoreConfirmedBucket from
// within LocalWriteReply. The steps share their data through the members alone, so LocalRead must
// have succeeded before the other two run.
class rotateChannelSessionKeyRequest final : public RemoteRequestOf<void> {
 public:
  rotateChannelSessionKeyRequest(ReplyChan<void> reply, Bytes org, Bytes channel)
      : RemoteRequestOf(std::move(reply)),
        orgHashID(std::move(org)),
        channelHashID(std::move(channel)) {}
  std::string Name() const override { return "RotateChannelSessionKey"; }

  // Runs again after a 503, building a new key in place of the first.
  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    quorlog::Logf("%s start LocalRead", Name().c_str());
    // buildChannelKeyRotation appends to the bucket it is given, so without this a second run
    // would put a new key event and its shares behind those of the first run.
    eventBucket.clear();
    auto built = Build(*internal.Backend);
    if (!built) {
      eventBucket.clear();
      Reply(Fail(built.error()));
      return false;
    }
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    quorhints::ServerHints hints;
    // The hints are gathered from the finished bucket, which is why this belongs here and not
    // ahead of Build.
    QUOR_TRY(internal.Backend->GatherBucketHints(eventBucket, hints));
    std::vector<apptypes::HTTPHeader> headers{
        {"Server-Hints", util::Base64Std(hints.Serialize())},
        {"Org-Identifier", util::Base64Std(util::JoinHashIDWithHint(orgHashID, orgServerHint))},
        {"Channel-Identifier",
         util::Base64Std(util::JoinHashIDWithHint(channelHashID, channelServerHint))},
    };
    return internal.Transporter->ForegroundTask(
        std::move(headers), "POST", quorapphttp::ComputeAccountActionHTTPAddress("rotate-keys", {}),
        eventBucket.Marshal());
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&]() -> Result<void> {
      // The member bucket is passed on, not a rebuilt one: another Build would draw a different
      // random key from the one that was sent.
      return StoreConfirmedBucket(internal, reply, eventBucket);
    }));
  }

 private:
  Result<void> Build(client_backend::ClientBackend& store) {
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) {
      return Fail(org.error().Wrapf("FindOrgByHash(0x%s)", util::HexLower(orgHashID).c_str()));
    }
    orgServerHint = (*org)->Server_hint;
    QUOR_TRY_ASSIGN(Rotation rotation, buildChannelKeyRotation(store, Name(), orgHashID,
                                                               channelHashID, eventBucket));
    // Of the rotation just the hint is kept. The plain key is dropped here; the bucket carries it
    // on as encrypted shares.
    channelServerHint = rotation.channelServerHint;
    return {};
  }

  Bytes orgHashID, orgServerHint, channelHashID, channelServerHint;
  events::EventBucket eventBucket;
};

}  // namespace

Result<void> quorAppImpl::RotateChannelSessionKey(const Bytes& org_id, const Bytes& channel_id) {
  return SubmitRemote<rotateChannelSessionKeyRequest>(
      *this, "RotateChannelSessionKey", [&](auto reply) {
        return new rotateChannelSessionKeyRequest(std::move(reply), org_id, channel_id);
      });
}

}  // namespace quor::quorapp
