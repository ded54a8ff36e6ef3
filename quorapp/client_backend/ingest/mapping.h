#pragma once

// The mapping of verified events to rows, kind by kind. Internal to the store: the entry
// is eventToRow of the store (BackendInternals; defined in mapping.cpp), and the container
// storer's duplicate check.
//
// A mapping answers a row (or none), whether to store it, or an error. It runs in one of two
// modes: for storing, with its side effects (attachment rows of a message, the batch's
// session-key entry), or only to learn which row an event would be (table and id), without
// side effects and without decrypting anything. The second serves events that failed
// verification: they may be stored already. (A retention policy's setting is no side
// effect of its mapping: it is written together with the policy's row, when that is
// stored.)

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <map>
#include <memory>
#include <utility>

namespace quor::events {
class EventPartAccountKeyRing;
class EventPartChannel;
class EventPartChannelHWM;
class EventPartChannelMemberEvent;
class EventPartChannelRetentionPolicy;
class EventPartChannelSessionKey;
class EventPartChannelSessionKeyShare;
class EventPartMessage;
class EventPartMessageDeletion;
class EventPartOrg;
class EventPartOrgJoinRequest;
class EventPartOrgMemberEvent;
class EventPartPeerKeyRingVerification;
class EventPartProfile;
}  // namespace quor::events

namespace quor::client_backend {

// What a batch may have done ahead for the message being mapped (container_storer.h).
class AheadMessageWork {
 public:
  virtual ~AheadMessageWork() = default;
  // What `key->Decrypt(ciphertext)` answers, `key` being the session key named
  // `session_key`.
  virtual Result<Bytes> Open(BytesView session_key,
                             const std::shared_ptr<symmetric::SymmetricKey>& key,
                             BytesView ciphertext) = 0;
  // The row messageRowOf makes of `e`, when it was made ahead; else null.
  virtual std::shared_ptr<MessageRow> TakeRow(const events::Event& e) = 0;
};

enum class MapMode {
  kStore,     // the row to store, with the mapping's side effects
  kIdentify,  // only the row's table and id; no side effect, nothing decrypted
};

// The row, whether it is to be stored.
using MapResult = Result<std::pair<std::shared_ptr<Row>, bool>>;

// What every mapping works with. `tx` may be null only for kinds without side effects in
// the store (the initial key ring); `cskParent` maps session key hashes to channel ids
// within one batch.
struct MapContext {
  ClientBackend& store;
  WriteTx* tx;
  SessionKeyChannels& cskParent;
  MapMode mode;
  // Work done ahead for the message being mapped, when given.
  AheadMessageWork* ahead = nullptr;

  bool sideEffects() const { return mode == MapMode::kStore; }
  BackendInternals internals() const { return BackendInternals(store); }
};

// The dispatch (event_to_row.cpp): unwraps the event ("Decapsulate failed: %v") and maps
// it by the kind of its main part; "StoreEvent: Unknown object: %T" for a kind kept in no
// row.
MapResult mapEvent(MapContext& c, const events::Event& event);

// A new empty row of T whose store is `store`.
template <class T>
std::shared_ptr<T> newRow(ClientBackend& store) {
  auto row = std::make_shared<T>();
  row->internals().backend = &store;
  return row;
}

// The fields every message row takes from its event (all but its channel and author), in a
// new row of `store`.
std::shared_ptr<MessageRow> messageRowOf(ClientBackend& store, const events::Event& e,
                                         const events::EventPartMessage& p);

// Answers for a mapping that made a row / made none.
inline MapResult Stored(std::shared_ptr<Row> row) { return std::make_pair(std::move(row), true); }
inline MapResult NoRow() { return std::make_pair(std::shared_ptr<Row>(), false); }

// ---- shared by the kinds (mapping.cpp) ----

// The id of the account that owns key ring `keyring`; the lookup's error unchanged.
Result<Bytes> accountOfKeyRing(ClientBackend& store, BytesView keyring);

// The channel of a session key: from `cskParent`, else the Parent of the stored session key
// row, which is then recorded in `cskParent` (the lookup's error unchanged). The one lookup
// of a channel from a session key, for the container storer and the mapping alike. The
// answer lies in `cskParent` and stays there while the map lives.
Result<const Bytes*> getChannelFromSessionKey(BytesView session_key, ClientBackend& store,
                                       SessionKeyChannels& cskParent);

// ---- account-level kinds (event_to_row.cpp, member_rows.cpp) ----
MapResult eventToAccountKeyRingRow(MapContext& c, const events::Event& e,
                                   const events::EventPartAccountKeyRing& part);
MapResult eventToOrgRow(MapContext& c, const events::Event& e, const events::EventPartOrg& part);
MapResult eventToOrgMemberEventRow(MapContext& c, const events::Event& e,
                                   const events::EventPartOrgMemberEvent& part);
MapResult eventToOrgJoinRequestRow(MapContext& c, const events::Event& e,
                                   const events::EventPartOrgJoinRequest& part);
MapResult eventToChannelRow(MapContext& c, const events::Event& e,
                            const events::EventPartChannel& part);
MapResult eventToChannelMemberEventRow(MapContext& c, const events::Event& e,
                                       const events::EventPartChannelMemberEvent& part);
MapResult eventToChannelSessionKeyRow(MapContext& c, const events::Event& e,
                                      const events::EventPartChannelSessionKey& part);
// Only shares addressed to the local account make a row.
MapResult eventToChannelSessionKeyShareRow(MapContext& c, const events::Event& e,
                                           const events::EventPartChannelSessionKeyShare& part);
// Only a read marker newer than the channel's current one makes a row.
MapResult eventToChannelHWMRow(MapContext& c, const events::Event& e,
                               const events::EventPartChannelHWM& part);
// Only a profile item newer than the stored one makes a row.
MapResult eventToProfileRow(MapContext& c, const events::Event& e,
                            const events::EventPartProfile& part);
MapResult eventToPeerKeyRingVerificationRow(MapContext& c, const events::Event& e,
                                            const events::EventPartPeerKeyRingVerification& part);

// ---- message kinds (message_kind_rows.cpp) ----
// Regular messages (with or without author) and channel names; "Unknown Category" else.
MapResult eventToMessageKindRow(MapContext& c, const events::Event& e,
                                const events::EventPartMessage& part);
MapResult eventToMessageRow(MapContext& c, const events::Event& e,
                            const events::EventPartMessage& part, Bytes channel);
MapResult eventToInboundIntegrationMessageRow(MapContext& c, const events::Event& e,
                                              const events::EventPartMessage& part,
                                              Bytes channel);
MapResult eventToChannelNameRow(MapContext& c, const events::Event& e,
                                const events::EventPartMessage& part, BytesView channel);
// No row when the deleted message is not held here.
MapResult eventToMessageDeletionRow(MapContext& c, const events::Event& e,
                                    const events::EventPartMessageDeletion& part);
// Finds the channel of the policy's session key (recorded in cskParent); the policy's
// setting is written with its row when the row is stored (container_storer.cpp).
MapResult eventToMessageRetentionRow(MapContext& c, const events::Event& e,
                                     const events::EventPartChannelRetentionPolicy& part);

// The texts written into a message row whose content is gone or unreadable.
inline constexpr std::string_view kDeletedText = "* DELETED *";
inline constexpr std::string_view kDecryptionErrorText = "* MESSAGE DECRYPTION ERROR *";

}  // namespace quor::client_backend
