#pragma once

// Rows of organisations, their join requests and member events (account database).

#include "quorapp/client_backend/rows/row_of.h"
#include "quorlib/events/views.h"

namespace quor::client_backend {

// An organisation event. Owner is the author's account. The record view events::Org.
#define QUOR_ORG_ROW(X)        \
  X(Bytes, Id)                 \
  X(Bytes, Author_keyring)     \
  X(Bytes, Parent_org)         \
  X(Bytes, Escrow_public_key)  \
  X(U64, Client_creation_time) \
  X(Text, Name)                \
  X(Bytes, Sig)                \
  X(Bytes, Server_hint)        \
  X(U64, Creation_time)        \
  X(Bytes, Author)             \
  X(Bytes, Owner)
struct OrgRow : RowOf<OrgRow>, events::Org {
  QUOR_ROW_BODY(OrgRow, "org", QUOR_ORG_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The creator's key ring (Author_keyring).
  events::ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override;
  // The organisation's server: the table keeps no parent, so it is the server of the
  // organisation's author (the server every account of the store lives on).
  events::ViewResult<events::Server> GetParent() const override;
  // The newest member event (greatest rowid); the no-rows error when there is none.
  events::ViewResult<events::OrgMemberEvent> LastMemberEvent() const override;
  // The last-stored member event created at or before t (of any account / of `account`);
  // "Wrong number or rows: %v" (wrapping ErrNoRows) when there is none.
  events::ViewResult<events::OrgMemberEvent> LastOrgMemberEventAtTime(uint64_t t) const override;
  events::ViewResult<events::OrgMemberEvent> OrgMemberEventAtTime(const events::Account& account,
                                                                  uint64_t t) const override;
};

// A request to join the organisation Parent by the account Author.
#define QUOR_ORG_JOIN_REQUEST_ROW(X) \
  X(Bytes, Id)                       \
  X(Bytes, Parent)                   \
  X(Bytes, Author_keyring)           \
  X(U64, Client_creation_time)       \
  X(Bytes, Sig)                      \
  X(Bytes, Server_hint)              \
  X(U64, Creation_time)              \
  X(Bytes, Author)
struct OrgJoinRequestRow : RowOf<OrgJoinRequestRow> {
  QUOR_ROW_BODY(OrgJoinRequestRow, "org_join_request", QUOR_ORG_JOIN_REQUEST_ROW)
};

// A member event of the organisation Parent; State is one letter. The record view
// events::OrgMemberEvent.
#define QUOR_ORG_MEMBER_EVENT_ROW(X) \
  X(Bytes, Id)                       \
  X(Bytes, Parent)                   \
  X(Bytes, Prev)                     \
  X(Bytes, Author_keyring)           \
  X(Bytes, Account_keyring)          \
  X(U64, Client_creation_time)       \
  X(Bytes, State)                    \
  X(Bytes, Sig)                      \
  X(Bytes, Server_hint)              \
  X(U64, Creation_time)              \
  X(Bytes, Author)                   \
  X(Bytes, Account)
struct OrgMemberEventRow : ParentChildOf<OrgMemberEventRow>, events::OrgMemberEvent {
  QUOR_ROW_BODY(OrgMemberEventRow, "org_member_event", QUOR_ORG_MEMBER_EVENT_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The organisation.
  events::ViewResult<events::Org> GetParent() const override;
  // Creation_time; never an error.
  Result<uint64_t> GetServerCreationTime() const override { return Creation_time; }
  // State as text.
  std::string GetState() const override { return State; }
};

}  // namespace quor::client_backend
