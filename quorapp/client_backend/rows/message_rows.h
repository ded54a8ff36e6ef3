#pragma once

// Rows of a channel database: messages (through the view vmessage) and deletions. Their
// table names name the channel's database, so a row needs its Channel and its store before
// its table name is asked.

#include "quorapp/client_backend/rows/row_of.h"

namespace quor::client_backend {

// A message as the view presents it. Text is empty for a message without text;
// Deletion_account empty and Deletion_time 0 while the message is not deleted.
#define QUOR_MESSAGE_ROW(X)                                                              \
  X(Bytes, Id) X(Bytes, Parent) X(Bytes, Prev) X(Bytes, Author_keyring)                 \
  X(U64, Client_creation_time) X(U16, Category) X(Bytes, Deleteable_content_hash)       \
  X(Bytes, Sig) X(Bytes, Server_hint) X(U64, Creation_time) X(Bytes, Deletion_token)    \
  X(Bytes, Data) X(Bytes, Author) X(Bytes, Channel) X(Text, Text)                       \
  X(Bytes, Deletion_account) X(U64, Deletion_time)
struct MessageRow : RowOf<MessageRow>, cachedChild {
  QUOR_ROW_BODY(MessageRow, "vmessage", QUOR_MESSAGE_ROW)

  // "<channel schema>.vmessage".
  std::string getTableName() const override;
  // The newest message of a category of the channel: table "<channel schema>.message",
  // parent column "channel".
  childRowLookupData childLookupData() const override;
};

// The deletion of the message Id of the channel Channel. No server hint.
#define QUOR_MESSAGE_DELETION_ROW(X) \
  X(Bytes, Id) X(Bytes, Channel) X(U64, Deletion_time) X(Bytes, Deletion_account)
struct MessageDeletionRow : RowOf<MessageDeletionRow> {
  QUOR_ROW_BODY(MessageDeletionRow, "message_deletion", QUOR_MESSAGE_DELETION_ROW)

  // "<channel schema>.message_deletion".
  std::string getTableName() const override;
};

}  // namespace quor::client_backend
