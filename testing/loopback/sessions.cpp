/*
 * Keeps every session for the table's lifetime: ending one only marks it, so its token is never
 * handed out again and lookups treat it as unknown.
 */
#include "testing/loopback/sessions.h"

#include <sodium.h>

namespace quor::loopback {

const Session& SessionTable::Start() {
  Bytes token(kTokenSize, '\0');
  do {
    randombytes_buf(token.data(), token.size());
  } while (sessions_.contains(token));
  // Map entries don't move, so the returned reference survives later starts.
  Session& s = sessions_[token];
  s.token = token;
  return s;
}

Session* SessionTable::FindLive(BytesView token) {
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.ended) return nullptr;
  return &it->second;
}

bool SessionTable::End(BytesView token) {
  Session* s = FindLive(token);
  if (s == nullptr) return false;
  s->ended = true;
  return true;
}

std::vector<Bytes> SessionTable::LiveTokens() const {
  std::vector<Bytes> out;
  for (const auto& [token, s] : sessions_) {
    if (!s.ended) out.push_back(token);
  }
  return out;
}

}  // namespace quor::loopback
