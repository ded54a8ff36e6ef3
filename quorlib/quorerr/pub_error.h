#pragma once

// Public errors: the refusals that the event rules report when an event conflicts with the
// chain or with membership, in the form the server and the front end understand (a number,
// a permanence flag, a retry delay and a text).
//
// A public error is an ordinary Error whose public part (PubInfo) is set; it travels up
// unchanged like any other error. PubErrorStruct is the view of such an error by its parts.

#include "quorlib/quorerr/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quor::quorerr {

// The number of a public error.
using QuorErrno = uint8_t;

// The numbers in use.
inline constexpr QuorErrno ErrnoNotEndOfChain = 1;  // transient
inline constexpr QuorErrno ErrnoMemberAlready = 6;
inline constexpr QuorErrno ErrnoNotAMember = 7;
inline constexpr QuorErrno ErrnoNotAnAdmin = 8;
inline constexpr QuorErrno ErrnoMemberBanned = 9;
inline constexpr QuorErrno ErrnoInvalidSessionKey = 10;

// The parts of a public error.
struct PubErrorStruct {
  QuorErrno PubErrno = 0;
  bool PubIsPermanent = true;
  std::chrono::milliseconds PubRetryDelay{0};
  std::string PubMessage;

  QuorErrno Errno() const { return PubErrno; }
  // The text; the same as Message().
  const std::string& Error() const { return PubMessage; }
  bool IsPermanent() const { return PubIsPermanent; }
  const std::string& Message() const { return PubMessage; }
  std::chrono::milliseconds RetryDelay() const { return PubRetryDelay; }

  // A new error value carrying these parts; its text is PubMessage.
  quor::Error AsError() const;
};

// The public parts of `err` when it is a public error itself (a wrapping error is not:
// it makes a new statement about a step and has no public part); nullopt otherwise.
std::optional<PubErrorStruct> AsPubError(const quor::Error& err);

// A new public error.
quor::Error NewPubError(QuorErrno number, bool permanent, std::string message,
                        std::chrono::milliseconds retry_delay = std::chrono::milliseconds{0});

// The public errors the rules return, one shared value per number. Compare them by
// number (AsPubError) or by identity (==, Is).
extern const quor::Error ErrNotEndOfChain;      // 1, "Not End of Chain", transient
extern const quor::Error ErrMemberAlready;      // 6, "Member Already"
extern const quor::Error ErrNotAMember;         // 7, "Not A Member"
extern const quor::Error ErrNotAnAdmin;         // 8, "Not An Admin"
extern const quor::Error ErrMemberBanned;       // 9, "Member Banned"
extern const quor::Error ErrInvalidSessionKey;  // 10, "Invalid Session Key"

}  // namespace quor::quorerr
