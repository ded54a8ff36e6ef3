// The new device's side of device-to-device provisioning (CreateDeviceFromRendezvous): the
// key exchange and the payload through the rendezvous relay, then the device created on
// the server by authenticating as the established device (create-device-from-device, twice)
// and the account opened.
//
// One write of the new store spans both requests: the bootstrap's events and the
// local-account mark are committed only together with the new device and its signing key,
// so a failed second request leaves no account that discovery would list.

#include "quorapp/app/accounts/creation.h"
#include "quorapp/app/accounts/d2d.h"
#include "quorapp/app/accounts/device_events.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/build_identifier.h"
#include "quorapp/quorapphttp/transport/authentication_factory.h"
#include "quorapp/seq/phases.h"
#include "quorapp/app/secret_names.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/server.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

namespace quor::quorapp {

namespace {

// Both requests use this one action; they differ in the "bootstrap" parameter, the hints header
// and the body.
constexpr const char* kAction = "create-device-from-device";

// The reply's bucket stored in `tx` after the server event of `server`. Device events are
// stored only when `own` is their hash: the store makes the first device event it takes
// the local device, and that must be this device.
Result<events::EventBucket> StoreReply(apptypes::HTTPResponse& reply, const std::string& server,
                                       client_backend::ClientBackend& store,
                                       client_backend::WriteTx& tx, BytesView own) {
  Bytes body;
  if (reply.Body) {
    if (auto read = util::ReadAll(*reply.Body, body); !read) {
      return Fail(Wrapped(read.error(), "error reading response body: "));
    }
  }
  Result<events::EventBucket> bucket = events::UnmarshalEventBucket(body, &store);
  if (!bucket) return Fail(bucket.error().Wrap("UnmarshalEventBucket"));
  // The filter for device events works only on what is stored. The bucket returned below is the
  // whole reply, which lets createDeviceFromDeviceOK look for its device in it.
  QUOR_TRY(StoreReplyEvents(store, tx, server, *bucket, own));
  return std::move(*bucket);
}

Result<void> createDeviceFromDeviceBootstrapOK(apptypes::HTTPResponse& reply,
                                               const std::string& server,
                                               client_backend::ClientBackend& store,
                                               client_backend::WriteTx& tx) {
  // No hash is passed, because the new device's event does not exist yet at this point; all device
  // events of the reply are left out.
  QUOR_TRY_ASSIGN(events::EventBucket bucket, StoreReply(reply, server, store, tx, {}));
  // By now the server event is already in `tx`, so the caller must discard the write on this
  // failure as on the others.
  if (bucket.empty()) return Fail("bootstrap reply holds no events");
  // The mark takes the hash of the first event, so the reply has to lead with the account event.
  if (auto marked = store.StoreLocalAccount(tx, bucket.front().Footer.Hash); !marked) {
    return Fail(Wrapped(marked.error(), "tx.StoreLocalAccount failed: "));
  }
  return Ok();
}

Result<void> createDeviceFromDeviceOK(apptypes::HTTPResponse& reply, const std::string& server,
                                      client_backend::ClientBackend& store,
                                      client_backend::WriteTx& tx, const events::Event& device,
                                      const signkeypair::SignKeyPair& device_key) {
  QUOR_TRY_ASSIGN(events::EventBucket bucket,
                  StoreReply(reply, server, store, tx, device.Footer.Hash));
  // StoreReply silently skips device events with another hash, so a reply without the new device
  // would pass it without error. This check keeps the signing key from being stored for a device
  // whose event is not there.
  const bool own = std::any_of(bucket.begin(), bucket.end(), [&](const events::Event& e) {
    return e.Footer.Hash == device.Footer.Hash;
  });
  if (!own) return Fail("the reply does not hold the new device");
  Result<signkeypair::SignKeyPairExport> exported = client_backend::ExportSignKeyPair(store, device_key);
  if (!exported) return Fail(Wrapped(exported.error(), "deviceSignKeyPair.Export failed: "));
  // Goes through the same write as the device event, so the key and the event are committed or
  // discarded together.
  if (auto kept = store.StoreSecret(tx, kDeviceSignKey, exported->EncryptedSecretKey); !kept) {
    return Fail(Wrapped(kept.error(), "tx.StoreSecret failed: "));
  }
  return Ok();
}

}  // namespace

Result<NotifyChan> quorAppImpl::CreateDeviceFromRendezvous(const Bytes& rendezvous_id,
                                                           const std::string& device_name,
                                                           const std::string& platform,
                                                           const std::string& os_release,
                                                           const std::string&) {
  QUOR_TRY_ASSIGN(std::shared_ptr<Rendezvous> r, d2d::prepareForD2DRendezvous(rendezvous_id));
  installRendezvous(r);
  // This side's public key is posted before the other one is awaited: if both sides waited first,
  // neither would get a key and the exchange would stand still.
  QUOR_TRY(d2d::postPk(*r, kSlotNew));
  QUOR_TRY_ASSIGN(Bytes other_pk, d2d::getPk(*r, kSlotEstablished, *clock_, HaltToken()));

  // waitForD2DPayload
  QUOR_TRY_ASSIGN(std::string value, d2d::waitForGetContents(*r, kSlotPayload, *clock_, HaltToken()));
  // The slot holds text, so the box is base64-decoded before it is decrypted with this side's key
  // pair and the other side's public key.
  Result<Bytes> boxed = util::FromBase64Std(value);
  if (!boxed) return Fail("secretbox.EasyOpen failed");
  Result<Bytes> json = r->dhKeyPair.DecryptForPublicKey(*boxed, other_pk);
  if (!json) return Fail(json.error());
  Result<D2DPayload> payload = d2d::UnmarshalPayload(*json);
  // The decrypted text holds the account's level-2 secret, so it is wiped before the parse result
  // is looked at, on failure as well as on success. The payload is used after this and must
  // therefore hold its own copy of the data.
  util::Zero(*json);
  if (!payload) return Fail(payload.error());

  Result<NotifyChan> created = createDeviceFromD2D(*payload, device_name, platform, os_release);
  // Runs whether or not the device was created; the result is returned only afterwards.
  endRendezvous(r);
  return created;
}

// Unlike CreateLocalDevice this needs no password: the payload brings the level-2 secret and the
// established device's identifiers and encrypted key, which together authenticate the requests.
// The new device still gets a signing key of its own.
Result<NotifyChan> quorAppImpl::createDeviceFromD2D(const D2DPayload& p,
                                                    const std::string& device_name,
                                                    const std::string& platform,
                                                    const std::string& os_release) {
  quorlog::Logf("debug: createDeviceFromD2D");
  const apptypes::AccountIdentifier id{p.Username, p.ServerURI};
  QUOR_TRY_ASSIGN(std::unique_ptr<AccountCreation> creation,
                  AccountCreation::Open(*this, "createDeviceFromD2D", id));
  client_backend::ClientBackend& store = *creation->store();

  // The session is awaited before the write is opened, since the proof below needs the session
  // token. A received value means the wait was stopped.
  if (std::optional<Error> stopped = transporter_->WaitForSession()->Receive(HaltToken())) {
    return Fail(*stopped);
  }
  std::optional<util::SecretBytes> session_token = transporter_->GetSessionToken();
  if (!session_token) return Fail("GetSessionToken() failed: not in session");

  transport::AuthenticationFactory factory = transport::CreateAuthenticationFactory(
      p.AccountHint, p.Username, symmetric::NewFromBytes(p.Level2Secret.view()),
      p.EstablishedDeviceHint, p.EstablishedDeviceAuthPubKey,
      p.EstablishedDeviceEncryptedSecretKey, p.AccountHashID, p.EstablishedDeviceHashID);
  auto proof = factory(session_token->view());
  if (!proof) return Fail(Wrapped(proof.error(), "CreateAuthenticationFactory()() failed: "));

  Result<signkeypair::SignKeyPair> device_key = signkeypair::New();
  if (!device_key) return Fail(Wrapped(device_key.error(), "signkeypair.New() failed: "));

  // "account" and "device" name the account and the established device that vouches for the
  // request, not the device being created. "bootstrap" is there for the first request only and is
  // erased before the second.
  quorapphttp::QueryParams params{
      {"account", {util::Str64FromID(p.AccountHint)}},
      {"device", {util::Str64FromID(p.EstablishedDeviceHint)}},
      {"username", {p.Username}},
      {"authtoken", {util::Str64FromID(authtoken::View(proof->AuthToken))}},
      {"authsignature", {util::Str64FromID(proof->AuthSignature)}},
      {"bootstrap", {"true"}},
  };
  // Built anew for each request because the hints differ: empty for the bootstrap, the hints
  // gathered for the device event on the second. Both identifier headers join a hash with its
  // hint, again those of the account and the established device.
  auto headers = [&](std::string hints) {
    return std::vector<apptypes::HTTPHeader>{
        {"Account-Identifier",
         util::Base64Std(util::JoinHashIDWithHint(p.AccountHashID, p.AccountHint))},
        {"Device-Identifier", util::Base64Std(util::JoinHashIDWithHint(
                                  p.EstablishedDeviceHashID, p.EstablishedDeviceHint))},
        {"Build-Identifier", quorapphttp::BuildIdentifier()},
        {"Server-Hints", std::move(hints)},
    };
  };

  {
    // The write closes before the internal phase ends, and both before the creation's
    // divert phase ends. Every failure discards what the write holds.
    seq::InternalPhase phase(creation->sequencer());
    QUOR_TRY_ASSIGN(std::unique_ptr<client_backend::WriteTx> tx, store.StartWriteTransaction());
    // A lambda, so that each failure inside it, including those returned by QUOR_TRY, comes out at
    // one place where the write is discarded and closed.
    auto write = [&]() -> Result<void> {
      // The bootstrap request has no body, as there is no device event to send yet.
      transport::TaskResult first = transporter_->ForegroundTask(
          headers(""), "POST", quorapphttp::ComputeAccountActionHTTPAddress(kAction, params),
          std::nullopt);
      if (!first) return Fail(Wrapped(first.error(), "APICreateDevice failed: "));
      BodyCloser first_closer{*first};
      if (first->StatusCode == 400) return Fail(NotOKReplyError(*first));
      if (first->StatusCode != 200) {
        return Failf("CreateDeviceFromDevice bootstrap failed: %s", first->String().c_str());
      }
      // The secret comes ready from the payload, so it is stored directly; the password flow has
      // to open it from the account event through FinishAccountBootstrap.
      if (auto kept = store.StoreLevel2Secret(symmetric::NewFromBytes(p.Level2Secret.view()));
          !kept) {
        return Fail(Wrapped(kept.error(), "backend.StoreLevel2Secret failed: "));
      }
      if (auto stored = createDeviceFromDeviceBootstrapOK(*first, p.ServerURI, store, *tx);
          !stored) {
        return Fail(Wrapped(stored.error(), "createDeviceFromDeviceBootstrapOK failed: "));
      }

      // Without this the second request would again carry the bootstrap parameter. `params` is
      // captured by reference, so the change is seen when the next address is computed.
      params.erase("bootstrap");
      Result<events::Event> device = construct::DeviceEvent(
          store, p.AccountHashID, device_name, platform, os_release, device_key->Pk());
      if (!device) return Fail(Wrapped(device.error(), "constructDeviceEvent failed: "));
      // Gathered from the store for the finished device event, so this has to follow its
      // construction and precede the request whose header carries the hints.
      quorhints::ServerHints hints;
      QUOR_TRY(store.GatherHints(*device, hints));

      transport::TaskResult second = transporter_->ForegroundTask(
          headers(util::Base64Std(hints.Serialize())), "POST",
          quorapphttp::ComputeAccountActionHTTPAddress(kAction, params), device->Serialize());
      if (!second) return Fail(Wrapped(second.error(), "APICreateDevice failed: "));
      BodyCloser second_closer{*second};
      if (second->StatusCode == 400) return Fail(NotOKReplyError(*second));
      if (second->StatusCode != 200) {
        return Failf("CreateDeviceFromDevice failed: %s", second->String().c_str());
      }
      creation->AssumeAuthenticated();
      // The event's hash must be the one that was sent, since the reply is searched for it; that
      // is why the same `device` object is passed on.
      if (auto stored =
              createDeviceFromDeviceOK(*second, p.ServerURI, store, *tx, *device, *device_key);
          !stored) {
        return Fail(Wrapped(stored.error(), "createDeviceFromDeviceOK failed: "));
      }
      return Ok();
    };
    Result<void> written = write();
    // The discard has to come before the close below, which runs in both cases. A failed discard
    // is only logged, so it does not hide the error in `written`.
    if (!written) {
      if (auto discarded = tx->Discard(); !discarded) {
        quorlog::Logf("error: createDeviceFromD2D: discarding the write failed: %s",
                      discarded.error().c_str());
      }
    }
    Result<void> closed = tx->Close();
    // The first failure wins: if the second request got a 500 and the close failed too, the caller
    // sees the error of the request. A close error is returned only when the write itself
    // succeeded.
    QUOR_TRY(written);
    QUOR_TRY(closed);
  }
  // Reached only after a successful close, when the write and the internal phase have ended with
  // the block above.
  creation->Keep();
  return creation->Finish();
}

}  // namespace quor::quorapp
