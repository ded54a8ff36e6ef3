/*
 * Reads a failed reply's error text by the header's canonical name, the spelling under which
 * ParseResponseHead stores it, and recognises the duplicate-entry text.
 */
#include "quorapp/quorapphttp/reply_error.h"

namespace quor::quorapphttp {

Error ProcessError(const apptypes::HTTPResponse& response) {
  auto it = response.Headers.find("Error-Message");
  if (it == response.Headers.end() || it->second.empty() || it->second.front().empty()) {
    return Error::New("Server Error");
  }
  return Error::New(it->second.front());
}

bool IsErrorDuplicate(const Error& err) { return err.Text() == "Duplicate entry"; }

}  // namespace quor::quorapphttp
