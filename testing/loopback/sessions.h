#pragma once

// Server sessions of the loopback server: a token per session, bound to an account and a
// device once the device has authenticated it. Not locked: the server guards it.

#include <map>
#include <vector>

#include "quorlib/util/bytes.h"

namespace quor::loopback {

struct Session {
  Bytes token;  // the raw bytes handed out by start-new-session
  bool ended = false;
  bool authenticated = false;
  Bytes account;  // set with `authenticated`
  Bytes device;
};

class SessionTable {
 public:
  // Size of every token handed out.
  static constexpr size_t kTokenSize = 32;

  // A new live session with a fresh random token.
  const Session& Start();
  // The live session of `token`, or nullptr when the token is unknown or its session ended.
  Session* FindLive(BytesView token);
  // Ends the live session of `token`; false when there is none.
  bool End(BytesView token);
  // The tokens of the live sessions, in no particular order.
  std::vector<Bytes> LiveTokens() const;

 private:
  std::map<Bytes, Session, std::less<>> sessions_;
};

}  // namespace quor::loopback
