#pragma once

// The shared error values of the application layer. Each is one object made once for the
// process; compare with `==` (identity) or Error::Is (anywhere in a chain of causes), never
// by text: an error made elsewhere with the same text is a different error.

#include "quorlib/quorerr/error.h"

namespace quor::quorapperr {

extern const Error NoRowsAffected;            // "NoRowsAffected"
extern const Error DuplicateDownloadRequest;  // "duplicate download request"
extern const Error MustUpgradeError;          // "Must Upgrade"
extern const Error NoExternalStorageError;    // "No external storage"
extern const Error NoSession;                 // "No session"
extern const Error InvalidSession;            // "Invalid session"
extern const Error Halting;                   // "haltEvent set"
extern const Error NetworkError;              // "Network Error"

}  // namespace quor::quorapperr
