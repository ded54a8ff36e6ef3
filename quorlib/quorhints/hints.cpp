/*
 * Keeps one hint per event hash and turns the whole map into a single canonical byte string.
 * Lookups take views, and bytes are copied only when an entry is stored or returned.
 */
#include "quorlib/quorhints/hints.h"

#include "quorlib/util/canonical.h"

#include <vector>

namespace quor::quorhints {

void ServerHints::Add(BytesView hash, BytesView hint) {
  auto it = hints_.find(hash);
  if (it == hints_.end()) {
    hints_.emplace(Bytes(hash), Bytes(hint));
  } else {
    it->second.assign(hint);
  }
}

void ServerHints::AddHasherGetServerHinter(const GetHasherGetServerHinter& record) {
  Add(record.GetHash(), record.GetServerHint());
}

bool ServerHints::Contains(BytesView hash) const { return hints_.find(hash) != hints_.end(); }

std::optional<Bytes> ServerHints::Get(BytesView hash) const {
  auto it = hints_.find(hash);
  if (it == hints_.end()) return std::nullopt;
  return it->second;
}

Bytes ServerHints::Serialize() const {
  // These views point into the map's own keys and hints, so the map must not change before the
  // join below.
  std::vector<BytesView> parts;
  parts.reserve(hints_.size() * 2);
  for (const auto& [hash, hint] : hints_) {
    parts.push_back(hash);
    parts.push_back(hint);
  }
  return util::JoinStringToBeSigned(parts);
}

}  // namespace quor::quorhints
