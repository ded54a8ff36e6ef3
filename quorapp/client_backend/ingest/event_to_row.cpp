// The dispatch from a verified event to its row, and the rows of the identity kinds:
// servers, accounts, devices and key rings.

#include "quorapp/client_backend/ingest/mapping.h"
#include "quorapp/client_backend/type_name.h"
#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/device.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_join_request.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/peer_key_ring_verification.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/events/server.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/canonical.h"

#include <optional>

namespace quor::client_backend {
namespace {

// The key bundle of a key ring holds these four parts, in this order.
constexpr size_t kKeyRingKeyParts = 4;

MapResult serverRow(MapContext& c, const events::Event& e, const events::EventPartServer& p) {
  auto row = newRow<ServerRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Name = p.Name;
  row->Hostname = p.Hostname;
  row->Port = p.Port;
  row->Api_root = p.ApiRoot;
  row->Sig_public_key = p.SigPublicKey;
  return Stored(row);
}

// The account's user name is kept in Email; the wrapped level-2 secret and the
// authentication key of the event are not kept.
MapResult accountRow(MapContext& c, const events::Event& e, const events::EventPartAccount& p) {
  auto row = newRow<AccountRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Email = p.Username;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Client_token = p.ClientToken;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  return Stored(row);
}

// Every device event maps to a device row; the row storing keeps only this device's own.
MapResult deviceRow(MapContext& c, const events::Event& e, const events::EventPartDevice& p) {
  auto row = newRow<LocalDeviceRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Name = p.DeviceName;
  row->Auth_public_key = p.AuthPubKey;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  return Stored(row);
}

}  // namespace

Result<std::vector<Bytes>> ClientBackend::decryptKeyRingKeys(BytesView blob) {
  QUOR_TRY_ASSIGN(symmetric::SymmetricKey level2, GetLevel2Secret());
  QUOR_TRY_ASSIGN(Bytes plain, level2.Decrypt(blob));
  QUOR_TRY_ASSIGN(auto parts, util::SplitStringToBeSigned(plain));
  if (parts.size() != kKeyRingKeyParts) return Failf("Wrong amount of keys: %zu", parts.size());
  return std::vector<Bytes>(parts.begin(), parts.end());
}

// A key ring of the local account (or any key ring while there is no local account yet, as
// while the account is being created) keeps the key material of its bundle: the public keys
// and the secret keys still encrypted with the level-2 secret. Other key rings keep only
// their public keys.
MapResult eventToAccountKeyRingRow(MapContext& c, const events::Event& e,
                                   const events::EventPartAccountKeyRing& p) {
  auto row = newRow<AccountKeyRingRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Prev = e.Header.PrevHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Sig = e.Footer.Signature;
  row->Sig_by_prev = p.Auxiliary.SigByPrev;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;

  Result<Bytes> local = c.internals().getLocalAccountId();
  bool own = !local || *local == e.Header.ParentHash;
  if (own && c.sideEffects()) {
    auto keys = c.internals().decryptKeyRingKeys(p.Auxiliary.Keys);
    if (!keys) {
      return Fail(keys.error().WithText(
          Sprintf("Error decrypting keyring keys: %s", keys.error().c_str())));
    }
    row->Public_key = std::move((*keys)[0]);
    row->Secret_key = std::move((*keys)[1]);
    row->Sig_public_key = std::move((*keys)[2]);
    row->Sig_secret_key = std::move((*keys)[3]);
  } else {
    row->Public_key = p.PublicKey;
    row->Sig_public_key = p.SigPublicKey;
  }
  return Stored(row);
}

MapResult mapEvent(MapContext& c, const events::Event& event) {
  // The event itself when its main part stands for itself (every kind but a wrapping
  // message), so that it is not copied; else its unwrapped copy.
  QUOR_TRY_ASSIGN_WRAP(std::optional<events::Event> unwrapped, "Decapsulate",
                       event.DecapsulateIfWrapped());
  const events::Event& e = unwrapped ? *unwrapped : event;
  const events::EventPartMain* main = e.MainPart.get();

  MapResult mapped = NoRow();
  // Messages first: most events are messages, and the part kinds are unrelated classes.
  if (auto* p = dynamic_cast<const events::EventPartMessage*>(main)) {
    mapped = eventToMessageKindRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartServer*>(main)) {
    mapped = serverRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartAccount*>(main)) {
    mapped = accountRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartAccountKeyRing*>(main)) {
    mapped = eventToAccountKeyRingRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartDevice*>(main)) {
    mapped = deviceRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartOrg*>(main)) {
    mapped = eventToOrgRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartOrgMemberEvent*>(main)) {
    mapped = eventToOrgMemberEventRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartOrgJoinRequest*>(main)) {
    mapped = eventToOrgJoinRequestRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartChannel*>(main)) {
    mapped = eventToChannelRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartChannelMemberEvent*>(main)) {
    mapped = eventToChannelMemberEventRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartChannelSessionKey*>(main)) {
    mapped = eventToChannelSessionKeyRow(c, e, *p);
    // The batch's later messages of this key find their channel here.
    if (mapped && c.sideEffects()) c.cskParent[e.Footer.Hash] = e.Header.ParentHash;
  } else if (auto* p = dynamic_cast<const events::EventPartChannelSessionKeyShare*>(main)) {
    mapped = eventToChannelSessionKeyShareRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartChannelHWM*>(main)) {
    mapped = eventToChannelHWMRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartProfile*>(main)) {
    mapped = eventToProfileRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartPeerKeyRingVerification*>(main)) {
    mapped = eventToPeerKeyRingVerificationRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartMessageDeletion*>(main)) {
    mapped = eventToMessageDeletionRow(c, e, *p);
  } else if (auto* p = dynamic_cast<const events::EventPartChannelRetentionPolicy*>(main)) {
    mapped = eventToMessageRetentionRow(c, e, *p);
  } else {
    return Failf("StoreEvent: Unknown object: %s", TypeNameOf(*main).c_str());
  }
  if (mapped && mapped->first) mapped->first->internals().backend = &c.store;
  return mapped;
}

}  // namespace quor::client_backend
