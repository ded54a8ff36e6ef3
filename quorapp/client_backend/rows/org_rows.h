#pragma once

// Rows of organisations, their join requests and member events (account database).

#include "quorapp/client_backend/rows/row_of.h"

namespace quor::client_backend {

// An organisation event. Owner is the author's account.
#define QUOR_ORG_ROW(X)                                                                      \
  X(Bytes, Id) X(Bytes, Author_keyring) X(Bytes, Parent_org) X(Bytes, Escrow_public_key)    \
  X(U64, Client_creation_time) X(Text, Name) X(Bytes, Sig) X(Bytes, Server_hint)            \
  X(U64, Creation_time) X(Bytes, Author) X(Bytes, Owner)
struct OrgRow : RowOf<OrgRow> {
  QUOR_ROW_BODY(OrgRow, "org", QUOR_ORG_ROW)
};

// A request to join the organisation Parent by the account Author.
#define QUOR_ORG_JOIN_REQUEST_ROW(X)                                                   \
  X(Bytes, Id) X(Bytes, Parent) X(Bytes, Author_keyring) X(U64, Client_creation_time) \
  X(Bytes, Sig) X(Bytes, Server_hint) X(U64, Creation_time) X(Bytes, Author)
struct OrgJoinRequestRow : RowOf<OrgJoinRequestRow> {
  QUOR_ROW_BODY(OrgJoinRequestRow, "org_join_request", QUOR_ORG_JOIN_REQUEST_ROW)
};

// A member event of the organisation Parent; State is one letter.
#define QUOR_ORG_MEMBER_EVENT_ROW(X)                                                   \
  X(Bytes, Id) X(Bytes, Parent) X(Bytes, Prev) X(Bytes, Author_keyring)               \
  X(Bytes, Account_keyring) X(U64, Client_creation_time) X(Bytes, State) X(Bytes, Sig) \
  X(Bytes, Server_hint) X(U64, Creation_time) X(Bytes, Author) X(Bytes, Account)
struct OrgMemberEventRow : ParentChildOf<OrgMemberEventRow> {
  QUOR_ROW_BODY(OrgMemberEventRow, "org_member_event", QUOR_ORG_MEMBER_EVENT_ROW)
};

}  // namespace quor::client_backend
