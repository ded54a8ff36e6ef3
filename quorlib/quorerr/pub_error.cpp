/*
 * Turns an error's public part into a struct of parts and back, and builds the shared refusal
 * values through the same conversion, so they can be read back with AsPubError.
 */
#include "quorlib/quorerr/pub_error.h"

namespace quor::quorerr {

quor::Error PubErrorStruct::AsError() const {
  return quor::Error::NewPub(PubMessage, PubInfo{PubErrno, PubIsPermanent, PubRetryDelay});
}

std::optional<PubErrorStruct> AsPubError(const quor::Error& err) {
  const auto& pub = err.Pub();
  if (!pub) return std::nullopt;
  // The text is taken from the error itself, since PubInfo carries only the number, the permanence
  // flag and the delay.
  return PubErrorStruct{static_cast<QuorErrno>(pub->number), pub->permanent, pub->retry_delay,
                        err.Text()};
}

quor::Error NewPubError(QuorErrno number, bool permanent, std::string message,
                        std::chrono::milliseconds retry_delay) {
  return PubErrorStruct{number, permanent, retry_delay, std::move(message)}.AsError();
}

// The only retryable value here; its delay stays at the default of 0 ms. All six are built during
// static initialisation, so initialisers of globals in other files must not rely on them.
const quor::Error ErrNotEndOfChain = NewPubError(ErrnoNotEndOfChain, false, "Not End of Chain");
const quor::Error ErrMemberAlready = NewPubError(ErrnoMemberAlready, true, "Member Already");
const quor::Error ErrNotAMember = NewPubError(ErrnoNotAMember, true, "Not A Member");
const quor::Error ErrNotAnAdmin = NewPubError(ErrnoNotAnAdmin, true, "Not An Admin");
const quor::Error ErrMemberBanned = NewPubError(ErrnoMemberBanned, true, "Member Banned");
const quor::Error ErrInvalidSessionKey =
    NewPubError(ErrnoInvalidSessionKey, true, "Invalid Session Key");

}  // namespace quor::quorerr
