/*
 * Renders a failed event's report in two forms: one readable line with the binary fields in hex,
 * and separate parts with them raw.
 */
#include "quorlib/quorerr/store_event_error.h"

#include "quorlib/util/hex.h"

namespace quor::quorerr {

std::string StoreEventError::Error() const {
  return std::to_string(Index) + "; " + EventType + "; " + util::HexLower(HashID) + "; " +
         util::HexLower(ServerHint) + "; " + ErrorMessage;
}

std::vector<std::string> StoreEventError::AsByteArray() const {
  return {std::to_string(Index), EventType, HashID, ServerHint, ErrorMessage};
}

}  // namespace quor::quorerr
