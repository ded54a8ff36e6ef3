/*
 * Resolves a key ring hash to an account in two steps, the key ring and then its parent, and
 * renders bytes and member events as text. The author lookup just feeds the event's AuthorHash to
 * the subject lookup, so both report failures the same way.
 */
#include "quorlib/events/membership_rules.h"

#include "quorlib/events/backend.h"
#include "quorlib/util/idtext.h"

namespace quor::events {

Result<std::shared_ptr<Account>> AuthorAccountOf(const Event& event) {
  return SubjectAccountOf(event.backend(), event.Header.AuthorHash, "keyRing.GetParent");
}

Result<std::shared_ptr<Account>> SubjectAccountOf(Backend& backend, BytesView key_ring_hash,
                                                  const char* parent_step) {
  QUOR_TRY_ASSIGN_WRAP(auto ring, "FindAccountKeyRingByHash",
                       backend.FindAccountKeyRingByHash(key_ring_hash));
  QUOR_TRY_ASSIGN_WRAP(auto account, parent_step, ring->GetParent());
  return account;
}

std::string DebugBytes(BytesView b) {
  std::string out = "[]byte{";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ", ";
    const auto c = static_cast<unsigned char>(b[i]);
    out += "0x";
    util::AppendHexByte(out, c);
  }
  return out + "}";
}

std::string DebugOrgMemberEvent(const OrgMemberEvent& member) {
  return "&OrgMemberEvent{Hash:0x" + util::HexLower(member.GetHash()) +
         ", State:" + DebugBytes(member.GetState()) + "}";
}

// For example 0xe9 becomes 0xc3 0xa9: the top two bits, 3, go into the lead byte and the low six,
// 0x29, into the second.
std::string ByteAsCharacter(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xc0 | b >> 6), static_cast<char>(0x80 | (b & 0x3f))};
}

}  // namespace quor::events
