// CreateLocalDevice: this device joins an existing account, proven by the account's user
// name and password, and opens it. Two plain actions: create-device-bootstrap brings the
// account's events, create-device registers the new device. One write of the new store
// spans both; a failure discards it, so the database keeps none of the account's events.

#include "quorapp/app/accounts/creation.h"
#include "quorapp/app/accounts/device_events.h"
#include "quorapp/app/local_write.h"
#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/seq/phases.h"
#include "quorapp/app/secret_names.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/events/account.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/serialize.h"
#include "quorlib/events/server.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

namespace quor::quorapp {

namespace {

// A reply without a body yields empty bytes, not an error, so accepting or rejecting them is left
// to the decoding in the caller.
Result<Bytes> ReadBody(apptypes::HTTPResponse& reply) {
  Bytes body;
  if (reply.Body) {
    if (auto read = util::ReadAll(*reply.Body, body); !read) {
      return Fail(Wrapped(read.error(), "error reading response body: "));
    }
  }
  return body;
}

struct BootstrapResult {
  Bytes hint;  // the account event's server hint
  // In reply order, never empty, with the account event first. Device events that were not stored
  // are still in here, since they are only skipped while storing.
  events::EventBucket events;
};

// The bootstrap reply stored: the level-2 secret opened from the account event, the server
// event, the reply's events in order (device events of other devices excepted: the store
// makes the first device event it takes the local device, and that must be this one), and
// the local-account mark.
Result<BootstrapResult> createDeviceBootstrapOK(const std::string& username,
                                                const std::string& server,
                                                const util::SecretBytes& password,
                                                apptypes::HTTPResponse& reply,
                                                client_backend::ClientBackend& store,
                                                client_backend::WriteTx& tx) {
  QUOR_TRY_ASSIGN(Bytes body, ReadBody(reply));
  Result<events::EventBucket> bucket = events::UnmarshalEventBucket(body, &store);
  if (!bucket) return Fail(bucket.error().Wrap("UnmarshalEventBucket"));
  if (bucket->empty()) return Fail("bootstrap reply holds no events");
  const events::Event& first = bucket->front();
  // The first event has to be the account event: it carries the encrypted level-2 secret, and its
  // hash becomes the local-account mark. As() gives null for another kind, and the error then
  // names the kind found.
  const auto* account = first.As<events::EventPartAccount>();
  if (account == nullptr) {
    return Failf("serverEventPartAccount type mismatch: *events.%s",
                 std::string(first.EventType()).c_str());
  }
  // Runs before the reply's events are stored, so a password that fails to open the secret ends
  // the function with none of them written.
  if (auto opened = store.FinishAccountBootstrap(tx, username, password.view(),
                                                 account->Auxiliary.EncryptedLevel2SecretKey);
      !opened) {
    return Fail(Wrapped(opened.error(), "FinishAccountBootstrap() failed: "));
  }
  // The empty hash keeps out every device event: this device's own event is built only after the
  // bootstrap, and createLocalDeviceOK stores it.
  QUOR_TRY(StoreReplyEvents(store, tx, server, *bucket, {}));
  if (auto marked = store.StoreLocalAccount(tx, first.Footer.Hash); !marked) {
    return Fail(Wrapped(marked.error(), "tx.StoreLocalAccount failed: "));
  }
  // Braced initialisers run left to right, so the hint is copied through `first` before the bucket
  // that `first` refers into is moved from.
  return BootstrapResult{first.Header.Auxiliary.ServerHint, std::move(*bucket)};
}

}  // namespace

// The server's copy of the new device: its hint (only) copied into `device`, which is then
// stored with the device's signing key.
Result<Bytes> createLocalDeviceOK(events::Event& device, apptypes::HTTPResponse& reply,
                                  client_backend::ClientBackend& store, client_backend::WriteTx& tx,
                                  const signkeypair::SignKeyPair& device_key) {
  QUOR_TRY_ASSIGN(Bytes body, ReadBody(reply));
  Result<events::Event> returned = events::DeserializeEvent(body, &store);
  if (!returned) return Fail(returned.error().Wrap("UnmarshalEventBucket"));
  // The locally built event stays the one that is stored. The hint must be set before StoreEvent,
  // or the stored event would lack it.
  device.Header.Auxiliary.ServerHint = returned->Header.Auxiliary.ServerHint;
  if (auto stored = store.StoreEvent(tx, device); !stored) {
    return Fail(Wrapped(stored.error(), "tx.StoreEvent failed: "));
  }
  Result<signkeypair::SignKeyPairExport> exported = client_backend::ExportSignKeyPair(store, device_key);
  if (!exported) return Fail(Wrapped(exported.error(), "deviceSignKeyPair.Export failed: "));
  // The key is written in its encrypted form and through the same write as the device event, so a
  // discard drops both together.
  if (auto kept = store.StoreSecret(tx, kDeviceSignKey, exported->EncryptedSecretKey); !kept) {
    return Fail(Wrapped(kept.error(), "tx.StoreSecret failed: "));
  }
  return returned->Header.Auxiliary.ServerHint;
}

// A failed discard is only logged, so that the caller can still return the failure that led to it.
void DeviceWrite::Discard() {
  if (auto discarded = tx_->Discard(); !discarded) {
    quorlog::Logf("error: CreateLocalDevice: discarding the write failed: %s",
                  discarded.error().c_str());
  }
}

Result<void> DeviceWrite::Close() {
  if (closed_) return Ok();
  // Set before the close is tried, so a later call returns Ok without touching the transaction
  // again. Only the first call's result tells whether the close worked.
  closed_ = true;
  return tx_->Close();
}

// Shared by both ways of adding a device. The server event goes in first, then the bucket in
// order, without the device events whose hash is not `own`. With `own` empty, a bucket of account,
// device A and one other event stores the first and the third; with `own` the hash of device B, a
// bucket of account, A and B stores account and B. It stops at the first failure and leaves it to
// the caller to discard what was already written.
Result<void> StoreReplyEvents(client_backend::ClientBackend& store, client_backend::WriteTx& tx,
                              const std::string& server, const events::EventBucket& bucket,
                              BytesView own) {
  if (auto stored = store.StoreEvent(tx, events::ConstructServerEvent(server)); !stored) {
    return Fail(Wrapped(stored.error(), "tx.StoreEvent failed: "));
  }
  for (size_t i = 0; i < bucket.size(); ++i) {
    const events::Event& ev = bucket[i];
    if (ev.EventType() == events::kinds::EventPartDevice && ev.Footer.Hash != own) continue;
    quorlog::Logf("Storing event %s\n", util::HexSpaced(ev.Footer.Hash).c_str());
    if (auto stored = store.StoreEvent(tx, ev); !stored) {
      // The number is the position in the bucket counted from 0, skipped events included: if the
      // second of three events is skipped and the third fails, the text says #2.
      return Fail(Wrapped(stored.error(), Sprintf("#%d tx.StoreEvent failed: ", static_cast<int>(i))));
    }
  }
  return Ok();
}

Result<NotifyChan> quorAppImpl::CreateLocalDevice(const apptypes::AccountIdentifier& id,
                                                  const std::string& device_name,
                                                  const util::SecretBytes& password,
                                                  const std::string& platform,
                                                  const std::string& os_release,
                                                  const std::string&) {
  QUOR_TRY_ASSIGN(std::unique_ptr<AccountCreation> creation,
                  AccountCreation::Open(*this, "CreateLocalDevice", id));
  client_backend::ClientBackend& store = *creation->store();

  Result<signkeypair::SignKeyPair> device_key = signkeypair::New();
  if (!device_key) return Fail(Wrapped(device_key.error(), "signkeypair.New() failed: "));

  {
    // The write closes before the internal phase ends, and both before the creation's
    // divert phase ends.
    seq::InternalPhase phase(creation->sequencer());
    QUOR_TRY_ASSIGN(std::unique_ptr<client_backend::WriteTx> opened, store.StartWriteTransaction());
    DeviceWrite write(std::move(opened));

    // A received value means the wait was stopped; an empty one lets the method go on to read the
    // session token.
    if (std::optional<Error> stopped = transporter_->WaitForSession()->Receive(HaltToken())) {
      return Fail(*stopped);
    }
    std::optional<util::SecretBytes> session_token = transporter_->GetSessionToken();
    if (!session_token) return Fail("GetSessionToken() failed: not in session");
    // The proof is derived from the user name, the password and this session's token, hence the
    // wait above. The password itself is not among the parameters sent; it is used again locally
    // to open the level-2 secret.
    auto secrets = client_backend::GenAccountSecrets(id.Username, password.view(),
                                                     session_token->view());
    if (!secrets) return Fail(Wrapped(secrets.error(), "GenAccountSecrets failed: "));
    std::map<std::string, std::string> params{
        {"username", id.Username},
        {"authtoken", util::Str64FromID(authtoken::View(secrets->first))},
        {"authsignature", util::Str64FromID(secrets->second)},
    };

    transport::HTTPTaskArgs bootstrap_args;
    bootstrap_args.API = "create-device-bootstrap";
    bootstrap_args.Method = "POST";
    bootstrap_args.Action = true;
    bootstrap_args.ExtraParams = params;
    transport::TaskResult sent = transporter_->NewForegroundTask(bootstrap_args);
    if (!sent) return Fail(Wrapped(sent.error(), "APICreateDevice failed: "));
    BodyCloser bootstrap_closer{*sent};
    // Only 200 counts as success. A 400 becomes an error through NotOKReplyError, while another
    // status, such as 500, gives an error holding the reply as text.
    if (sent->StatusCode != 200) {
      write.Discard();
      if (sent->StatusCode == 400) return Fail(NotOKReplyError(*sent));
      return Failf("CreateDeviceBootstrap failed: didn't get the account id: %s",
                   sent->String().c_str());
    }
    Result<BootstrapResult> bootstrap =
        createDeviceBootstrapOK(id.Username, id.ServerURI, password, *sent, store, write.tx());
    if (!bootstrap) {
      write.Discard();
      return Fail(Wrapped(bootstrap.error(), "createDeviceBootstrapOK failed: "));
    }

    // front() exists and is the account event, as createDeviceBootstrapOK has checked both. The
    // device event is given only the public half of the new key.
    Result<events::Event> device =
        construct::DeviceEvent(store, bootstrap->events.front().Footer.Hash, device_name,
                               platform, os_release, device_key->Pk());
    if (!device) {
      write.Discard();
      return Fail(Wrapped(device.error(), "constructDeviceEvent failed: "));
    }

    transport::HTTPTaskArgs device_args;
    device_args.API = "create-device";
    device_args.Method = "POST";
    device_args.Action = true;
    device_args.ExtraParams = params;
    // Points at the local event, which must stay in place until the request is done;
    // createLocalDeviceOK then sets the hint on the same object.
    device_args.Event = &*device;
    transport::TaskResult created = transporter_->NewForegroundTask(device_args);
    if (!created) {
      write.Discard();
      return Fail(Wrapped(created.error(), "APICreateDevice failed: "));
    }
    BodyCloser device_closer{*created};
    if (created->StatusCode != 200) {
      write.Discard();
      if (created->StatusCode == 400) return Fail(NotOKReplyError(*created));
      return Failf("not implemented %s", created->String().c_str());
    }
    creation->AssumeAuthenticated();
    if (auto stored = createLocalDeviceOK(*device, *created, store, write.tx(), *device_key);
        !stored) {
      write.Discard();
      return Fail(Wrapped(stored.error(), "createLocalDeviceOK failed: "));
    }
    // Closed explicitly so that a failed close is returned as an error and Keep is not reached.
    QUOR_TRY(write.Close());
  }
  creation->Keep();
  return creation->Finish();
}

}  // namespace quor::quorapp
