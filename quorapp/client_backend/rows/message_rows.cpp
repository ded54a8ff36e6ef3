#include "quorapp/client_backend/rows/message_rows.h"

namespace quor::client_backend {

std::string MessageRow::getTableName() const {
  return ChannelTableName(internals_.backend, Channel, kTable);
}

childRowLookupData MessageRow::childLookupData() const {
  return {ChannelTableName(internals_.backend, Channel, "message"), "channel", Channel, Category,
          Creation_time};
}

std::string MessageDeletionRow::getTableName() const {
  return ChannelTableName(internals_.backend, Channel, kTable);
}

}  // namespace quor::client_backend
