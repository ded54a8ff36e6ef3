#pragma once

// Rows of a channel database: messages (through the view vmessage) and deletions. Their
// table names name the channel's database, so a row needs its Channel and its store before
// its table name is asked.

#include "quorapp/client_backend/rows/row_of.h"
#include "quorlib/events/views.h"

namespace quor::client_backend {

// A message as the view presents it. Text is empty for a message without text;
// Deletion_account empty and Deletion_time 0 while the message is not deleted. It is also
// the record view events::Message, whose lookups go through the row's store.
#define QUOR_MESSAGE_ROW(X)         \
  X(Bytes, Id)                      \
  X(Bytes, Parent)                  \
  X(Bytes, Prev)                    \
  X(Bytes, Author_keyring)          \
  X(U64, Client_creation_time)      \
  X(U16, Category)                  \
  X(Bytes, Deleteable_content_hash) \
  X(Bytes, Sig)                     \
  X(Bytes, Server_hint)             \
  X(U64, Creation_time)             \
  X(Bytes, Deletion_token)          \
  X(Bytes, Data)                    \
  X(Bytes, Author)                  \
  X(Bytes, Channel)                 \
  X(Text, Text)                     \
  X(Bytes, Deletion_account)        \
  X(U64, Deletion_time)
struct MessageRow : RowOf<MessageRow>, CachedChild, events::Message {
  QUOR_ROW_BODY(MessageRow, "vmessage", QUOR_MESSAGE_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // events::Message: the author's account, and the session key the message hangs under,
  // looked up through the row's store ("no Backend bound to event" without one).
  events::ViewResult<events::Account> GetAccount() const override;
  events::ViewResult<events::ChannelSessionKey> GetParent() const override;

  // True when the deletion token is empty: the message has been deleted.
  bool IsDeleted() const { return Deletion_token.empty(); }
  // True when the author is IntegrationDummyValue (32 zero bytes).
  bool IsInboundIntegrationMessage() const;

  // "<channel schema>.vmessage".
  std::string getTableName() const override;
  const Bytes* rowChannel() const override { return &Channel; }
  // The newest message of a category of the channel: table "<channel schema>.message",
  // parent column "channel".
  ChildRowLookupData childLookupData() const override;
};

// The deletion of the message Id of the channel Channel. No server hint.
#define QUOR_MESSAGE_DELETION_ROW(X) \
  X(Bytes, Id)                       \
  X(Bytes, Channel)                  \
  X(U64, Deletion_time)              \
  X(Bytes, Deletion_account)
struct MessageDeletionRow : RowOf<MessageDeletionRow> {
  QUOR_ROW_BODY(MessageDeletionRow, "message_deletion", QUOR_MESSAGE_DELETION_ROW)

  // "<channel schema>.message_deletion".
  std::string getTableName() const override;
  const Bytes* rowChannel() const override { return &Channel; }
};

}  // namespace quor::client_backend
