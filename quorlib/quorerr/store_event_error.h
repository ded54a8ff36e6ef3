#pragma once

// The report of the first event of a batch that could not be stored, as the long poll sends
// it back to the server.

#include <cstdint>
#include <optional>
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
  // The error whose text ErrorMessage is, when there is one. It travels only in AsError(),
  // never to the server.
  std::optional<quor::Error> Cause = std::nullopt;

  // "<index>; <kind>; <hash hex>; <hint hex>; <message>", hex in lower case.
  std::string Error() const;
  // The five parts [index in decimal, kind name, hash, server hint, message].
  std::vector<std::string> AsByteArray() const;
  // A new error value whose text is Error(), with Cause as its cause when there is one (so
  // that a missing row behind the failure is still one to quorerr::IsNotFound).
  quor::Error AsError() const {
    return Cause ? Cause->WithText(Error()) : quor::Error::New(Error());
  }
};

}  // namespace quor::quorerr
