#pragma once

#include "quorlib/quorerr/error.h"

#include <string>
#include <string_view>

namespace quor::quorapp {

// `cause` with `prefix` put before its text; its kind and public error stay.
inline Error Wrapped(const Error& cause, std::string_view prefix) {
  return cause.WithText(std::string(prefix) + cause.Text());
}

}  // namespace quor::quorapp
