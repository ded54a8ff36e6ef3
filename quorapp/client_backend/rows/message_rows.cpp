/*
 * Builds the schema-qualified table names of message and deletion rows from their channel, and
 * resolves a message's author and session key through the row's store, with a null backend
 * standing in when the row has none.
 */
#include "quorapp/client_backend/rows/message_rows.h"

#include "quorlib/events/backend.h"

namespace quor::client_backend {

std::string MessageRow::getTableName() const {
  return ChannelTableName(internals_.backend, Channel, kTable);
}

ChildRowLookupData MessageRow::childLookupData() const {
  return {ChannelTableName(internals_.backend, Channel, "message"), "channel", Channel, Category,
          Creation_time};
}

events::ViewResult<events::Account> MessageRow::GetAccount() const {
  events::Backend& b = internals_.backend ? internals_.backend->AsBackend() : events::NullBackend();
  return b.FindAccountByHash(Author);
}

events::ViewResult<events::ChannelSessionKey> MessageRow::GetParent() const {
  events::Backend& b = internals_.backend ? internals_.backend->AsBackend() : events::NullBackend();
  return b.FindChannelSessionKeyByHash(Parent);
}

// Both tests are needed: the search for a non-zero byte also finds nothing in an empty or shorter
// all-zero author, which the length test rejects. An author of 32 bytes with byte 5 set gives
// position 5, not npos, and so is false.
bool MessageRow::IsInboundIntegrationMessage() const {
  return Author.size() == 32 && Author.find_first_not_of('\0') == std::string::npos;
}

std::string MessageDeletionRow::getTableName() const {
  return ChannelTableName(internals_.backend, Channel, kTable);
}

}  // namespace quor::client_backend
