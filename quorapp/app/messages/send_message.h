#pragma once

// The limits of SendMessage, shared with its tests.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quor::quorapp {

// The longest message text, in bytes (not characters).
inline constexpr size_t kMaxMessageBytes = 6000;
// The step of the wait after a 409: n × this before attempt n + 2.
inline constexpr std::chrono::milliseconds kMessageCollisionDelay{100};
// The attempts of one send while every one is answered 409 (about two minutes of waits).
inline constexpr int kMaxCollisionAttempts = 50;
// The text of a 409 that carries no "Error-Message".
inline constexpr std::string_view kNoErrorMessage = "409 reply without an error message";

}  // namespace quor::quorapp
