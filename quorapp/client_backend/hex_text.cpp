/*
 * Writes each byte as two hexadecimal digits, high half first, so 0xAF gives "af" or "AF"
 * depending on the digit table passed in.
 */
#include "quorapp/client_backend/hex_text.h"

namespace quor::client_backend {
namespace {

std::string Hex(BytesView b, const char* digits) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

std::string LowerHex(BytesView b) { return Hex(b, "0123456789abcdef"); }
std::string UpperHex(BytesView b) { return Hex(b, "0123456789ABCDEF"); }

}  // namespace quor::client_backend
