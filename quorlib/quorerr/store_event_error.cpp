#include "quorlib/quorerr/store_event_error.h"

namespace quor::quorerr {
namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

}  // namespace

std::string StoreEventError::Error() const {
  return std::to_string(Index) + "; " + EventType + "; " + Hex(HashID) + "; " + Hex(ServerHint) +
         "; " + ErrorMessage;
}

std::vector<std::string> StoreEventError::AsByteArray() const {
  return {std::to_string(Index), EventType, HashID, ServerHint, ErrorMessage};
}

}  // namespace quor::quorerr
