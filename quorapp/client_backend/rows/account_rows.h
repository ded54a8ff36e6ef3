#pragma once

// Rows of servers, accounts, key rings, the local account and device, profiles, peer
// verifications and integration profiles. All lie in the account database.

#include "quorapp/client_backend/rows/row_of.h"
#include "quorlib/events/views.h"

namespace quor::client_backend {

// A messaging server (its built-in server event). No server hint. The record view
// events::Server.
#define QUOR_SERVER_ROW(X) \
  X(Bytes, Id) X(Text, Name) X(Text, Hostname) X(U16, Port) X(Text, Api_root) X(Bytes, Sig_public_key)
struct ServerRow : RowOf<ServerRow>, events::Server {
  QUOR_ROW_BODY(ServerRow, "server", QUOR_SERVER_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Bytes(); }
  const std::string& GetHostname() const { return Hostname; }
};

// An account event: Parent is the server, Email the user name given in the event. The
// record view events::Account; its operations read through the row's store (account_rows.cpp).
#define QUOR_ACCOUNT_ROW(X)                                                                 \
  X(Bytes, Id) X(Bytes, Parent) X(Text, Email) X(U64, Client_creation_time) X(Bytes, Client_token) \
  X(Bytes, Server_hint) X(U64, Creation_time)
struct AccountRow : RowOf<AccountRow>, events::Account {
  QUOR_ROW_BODY(AccountRow, "account", QUOR_ACCOUNT_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The key ring in force at server time t: the one with the greatest creation time not
  // after t; "No such event: %x %v" (wrapping ErrNoRows) when there is none.
  events::ViewResult<events::AccountKeyRing> AccountKeyRingAtTime(uint64_t t) const override;
  // The account's server.
  events::ViewResult<events::Server> GetParent() const override;
  // The content of the "username" profile item when there is one, else Email.
  std::string GetUsername() const override;
  // The newest key ring (greatest rowid); the no-rows error when there is none.
  events::ViewResult<events::AccountKeyRing> LatestKeyRing() const override;
};

// An account key ring event. Parent is the account, Prev its previous key ring (empty for
// the first). Secret_key and Sig_secret_key are set only on key rings of the local
// account, encrypted with the account's level-2 secret. The record view
// events::AccountKeyRing.
#define QUOR_ACCOUNT_KEY_RING_ROW(X)                                                    \
  X(Bytes, Id) X(Bytes, Parent) X(Bytes, Prev) X(U64, Client_creation_time)             \
  X(Bytes, Public_key) X(Bytes, Sig_public_key) X(Bytes, Sig) X(Bytes, Sig_by_prev)     \
  X(Bytes, Server_hint) X(U64, Creation_time) X(Bytes, Secret_key) X(Bytes, Sig_secret_key)
struct AccountKeyRingRow : ParentChildOf<AccountKeyRingRow>, events::AccountKeyRing {
  QUOR_ROW_BODY(AccountKeyRingRow, "account_keyring", QUOR_ACCOUNT_KEY_RING_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The owning account.
  events::ViewResult<events::Account> GetParent() const override;
  // None for a key ring of the local account, else "KeyRing %x does not have %x as parent
  // account" (or the local account lookup's error).
  Result<void> IsMyKeyRing() const override;
  // SignVerifyDetached with Sig_public_key over the canonical array of `signed_parts`
  // under EventSignatureContext; the result is also logged.
  Result<void> VerifySignature(std::span<const Bytes> signed_parts,
                               BytesView signature) const override;
  // The time under which the at-time cache lists the key ring.
  uint64_t GetCreationTime() const { return Creation_time; }
};

// The id of the account that is the local one.
#define QUOR_LOCAL_ACCOUNT_ROW(X) X(Bytes, Id)
struct LocalAccountRow : RowOf<LocalAccountRow> {
  QUOR_ROW_BODY(LocalAccountRow, "local_account", QUOR_LOCAL_ACCOUNT_ROW)
};

// A device. Auth_secret_key only for the local device; Deauthorized_time 0 for rows made
// from device events.
#define QUOR_LOCAL_DEVICE_ROW(X)                                                           \
  X(Bytes, Id) X(U64, Client_creation_time) X(Text, Name) X(Bytes, Auth_public_key)        \
  X(Bytes, Server_hint) X(Bytes, Auth_secret_key) X(S64, Deauthorized_time)
struct LocalDeviceRow : RowOf<LocalDeviceRow> {
  QUOR_ROW_BODY(LocalDeviceRow, "local_device", QUOR_LOCAL_DEVICE_ROW)
};

// One profile item of an account. Creation_time is the author's device time. No server
// hint.
#define QUOR_PROFILE_ROW(X) \
  X(Bytes, Id) X(Bytes, Author_keyring) X(U64, Creation_time) X(Text, Item) X(Bytes, Content) X(Bytes, Author)
struct ProfileRow : RowOf<ProfileRow> {
  QUOR_ROW_BODY(ProfileRow, "profile_items", QUOR_PROFILE_ROW)
};

// A verification of a peer's key ring by the author.
#define QUOR_PEER_KEY_RING_VERIFICATION_ROW(X)                                              \
  X(Bytes, Id) X(Bytes, Author_keyring) X(Bytes, Verified_keyring) X(U64, Client_creation_time) \
  X(Text, Method) X(Bytes, Sig) X(Bytes, Server_hint) X(U64, Creation_time)                 \
  X(Bytes, Verified_account) X(Bytes, Author_account)
struct PeerKeyRingVerificationRow : RowOf<PeerKeyRingVerificationRow> {
  QUOR_ROW_BODY(PeerKeyRingVerificationRow, "peer_keyring_verification",
                QUOR_PEER_KEY_RING_VERIFICATION_ROW)
};

// The profile of an integration, by its 32-byte public id. No server hint.
#define QUOR_INTEGRATION_PROFILE_ROW(X) X(Bytes, Id) X(Bytes, Content)
struct IntegrationProfileRow : RowOf<IntegrationProfileRow> {
  QUOR_ROW_BODY(IntegrationProfileRow, "integration_profile", QUOR_INTEGRATION_PROFILE_ROW)
};

}  // namespace quor::client_backend
