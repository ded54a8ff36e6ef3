#pragma once

#include "quorlib/quorerr/error.h"

#include <string>
#include <string_view>

namespace quor::quorapp {

// A new error whose text is `prefix` and then the text of `cause`, its cause (WithText).
inline Error Wrapped(const Error& cause, std::string_view prefix) {
  return cause.WithText(std::string(prefix) + cause.Text());
}

}  // namespace quor::quorapp
