// CreateLDAPDevice: this device joins a directory-managed account, proven by the user's
// directory login: the secure exchange hands the login to the organisation's DMA, whose
// answer (through the server) brings the account's events, the level-2 secret sealed with
// the exchange's key and a session for the new device (create-ldap-device). Opened as
// StartUp opens an account.

#include "quorapp/app/accounts/creation.h"
#include "quorapp/app/accounts/device_events.h"
#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/local_write.h"
#include "quorapp/construct/construct.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorapp/seq/phases.h"
#include "quorapp/app/secret_names.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/events/bucket.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"

#include <sodium.h>

namespace quor::quorapp {

namespace {

}  // namespace

Result<NotifyChan> quorAppImpl::CreateLDAPDevice(const apptypes::AccountIdentifier& id,
                                                 const std::string& device_name,
                                                 const util::SecretBytes& ldap_password,
                                                 const std::string& platform,
                                                 const std::string& os_release,
                                                 const std::string&) {
  QUOR_TRY_ASSIGN(std::unique_ptr<AccountCreation> creation,
                  AccountCreation::Open(*this, "CreateLDAPDevice", id));
  client_backend::ClientBackend& store = *creation->store();
  std::string ldap_token;
  {
    // No account is open yet, so nothing else writes: the internal phase spans the whole
    // creation, network waits included. The write is held across the closing steps (the
    // tasks they start wait for it to write) and commits before the phase ends.
    seq::InternalPhase phase(creation->sequencer());

    Result<ExchangedKey> x = performExchangeKeys(*transporter_, id, ldapPublicKeys_);
    if (!x) return Fail(Wrapped(x.error(), "performExchangeKeys failed: "));
    const util::SecretBytes record = CredentialRecord(id, ldap_password, nullptr);
    Result<SentCredentials> sent =
        sendCredentials(*transporter_, *x->key, record, x->token, id, ldapPublicKeys_);
    if (!sent) return Fail(Wrapped(sent.error(), "sendLDAPCredentials failed: "));
    if (sent->ldapSessionToken.empty()) {
      return Fail("'Ldap-Session-Token' header not found in server response");
    }
    ldap_token = sent->ldapSessionToken;

    auto parts = util::SplitStringToBeSigned(sent->body);
    if (!parts) return Fail(Wrapped(parts.error(), "quorlibutil.SplitStringToBeSigned failed: "));
    if (parts->size() != 2) {
      return Failf("Invalid number of joined strings in bytes: %d", static_cast<int>(parts->size()));
    }
    Result<events::EventBucket> bucket = events::UnmarshalEventBucket((*parts)[0], &store);
    if (!bucket) return Fail(Wrapped(bucket.error(), "UnmarshalEventBucket failed: "));
    if (bucket->size() < 2) {
      return Failf("Wrong number of events: '%d'", static_cast<int>(bucket->size()));
    }
    Result<Bytes> opened = x->key->Decrypt((*parts)[1]);
    if (!opened) return Fail(Wrapped(opened.error(), "SharedKeyArray.Decrypt failed: "));
    util::SecretBytes level2(*opened);
    sodium_memzero(opened->data(), opened->size());
    // A secret of another size would be stored, zero-filled or cut, as the account's.
    if (level2.size() != kLevel2SecretSize) {
      return Failf("level-2 secret of %d bytes, expected 32", static_cast<int>(level2.size()));
    }
    if (auto kept = store.StoreLevel2Secret(symmetric::NewFromBytes(level2.view())); !kept) {
      return Fail(Wrapped(kept.error(), "backend.StoreLevel2Secret failed: "));
    }

    auto tx = store.StartWriteTransaction();
    if (!tx) return Fail(Wrapped(tx.error(), "backend.StartWriteTransaction failed: "));
    DeviceWrite write(std::move(*tx));
    auto fail = [&](Error err) -> Result<NotifyChan> {
      write.Discard();
      return Fail(std::move(err));
    };
    if (auto stored = StoreReplyEvents(store, write.tx(), id.ServerURI, *bucket, {}); !stored) {
      return fail(stored.error());
    }
    const Bytes account = bucket->front().Footer.Hash;
    if (auto marked = store.StoreLocalAccount(write.tx(), account); !marked) {
      return fail(Wrapped(marked.error(), "tx.StoreLocalAccount failed: "));
    }
    Result<signkeypair::SignKeyPair> device_key = signkeypair::New();
    if (!device_key) return fail(Wrapped(device_key.error(), "signkeypair.New() failed: "));
    Result<events::Event> device =
        construct::DeviceEvent(store, account, device_name, platform, os_release, device_key->Pk());
    if (!device) return fail(Wrapped(device.error(), "constructDeviceEvent failed: "));
    quorhints::ServerHints hints;
    if (auto gathered = store.GatherHints(*device, hints); !gathered) {
      return fail(Wrapped(gathered.error(), "backend.GatherHints failed: "));
    }
    transport::TaskResult created = transporter_->ForegroundTask(
        {{"Server-Hints", util::Base64Std(hints.Serialize())}, {"Session-Token", ldap_token}},
        "POST",
        quorapphttp::ComputeActionHTTPAddressWithParams("create-ldap-device",
                                                        {{"username", {id.Username}}}),
        device->Serialize());
    if (!created) return fail(Wrapped(created.error(), "APICreateLDAPDevice failed: "));
    struct Closer {
      apptypes::HTTPResponse& r;
      ~Closer() { CloseBody(r); }
    } closer{*created};
    if (created->StatusCode != 200) {
      if (created->StatusCode == 400) return fail(quorapphttp::ProcessError(*created));
      return fail(Error::New("not implemented " + created->String()));
    }
    creation->AssumeAuthenticated();
    if (auto stored = createLocalDeviceOK(*device, *created, store, write.tx(), *device_key);
        !stored) {
      return fail(Wrapped(stored.error(), "createLocalDeviceOK failed: "));
    }
    // The device exists on the server: from here on nothing written is discarded (the write
    // commits on every way out) and nothing of the opening is undone.
    creation->Keep();
    if (auto set = transporter_->SetSessionToken(ldap_token); !set) {
      return Fail(Wrapped(set.error(), "Transporter.SetSessionToken failed: "));
    }
    // Its reads run inside the open write and see what it holds.
    if (auto factory = creation->SetAuthenticationFactory(); !factory) {
      return Fail(Wrapped(factory.error(), "quorAppImpl.SetAuthenticationFactory failed: "));
    }
    if (auto marked = store.MarkLDAPed(write.tx(), true); !marked) {
      return Fail(Wrapped(marked.error(), "tx.MarkLDAPed failed: "));
    }
    if (auto started = creation->StartDispatcher(); !started) {
      return Fail(Wrapped(started.error(), "quorAppImpl.StartDispatcher failed: "));
    }
    QUOR_TRY(write.Close());
  }
  return creation->notify();
}

}  // namespace quor::quorapp
