#pragma once

// Errors of the server's non-success replies.

#include "quorapp/types/http_response.h"
#include "quorlib/quorerr/error.h"

namespace quor::quorapphttp {

// The error of a non-success reply: a new, plain error whose text is the first value of the
// reply header "Error-Message", or "Server Error" when the header is absent or its first
// value is empty (an empty text would reach the front end as success). No text is mapped
// to a shared error value: callers recognise the server's texts ("Must Upgrade", "Lock",
// ...) by content.
Error ProcessError(const apptypes::HTTPResponse& response);

// True exactly when the error's text is "Duplicate entry", which the read-marker update
// accepts as success.
bool IsErrorDuplicate(const Error& err);

}  // namespace quor::quorapphttp
