#pragma once

// The report of the first event of a batch that could not be stored, as the long poll sends
// it back to the server.

#include <cstdint>
#include <string>
#include <vector>

#include "quorlib/quorerr/error.h"

namespace quor::quorerr {

struct StoreEventError {
  // The event's place in the list the container storer was working through at the stage
  // where it failed.
  int64_t Index = 0;
  std::string EventType;   // kind name
  std::string HashID;      // event hash (raw bytes)
  std::string ServerHint;  // raw bytes
  std::string ErrorMessage;

  // "<index>; <kind>; <hash hex>; <hint hex>; <message>", hex in lower case.
  std::string Error() const;
  // The five parts [index in decimal, kind name, hash, server hint, message].
  std::vector<std::string> AsByteArray() const;
  // A new error value whose text is Error().
  quor::Error AsError() const { return quor::Error::New(Error()); }
};

}  // namespace quor::quorerr
