/*
 * Defines the error objects that the header declares extern. Each Error::New runs once, in this
 * one source, so copies and wrappers made elsewhere lead back to one identity.
 */
#include "quorapp/quorapperr/quorapperr.h"

namespace quor::quorapperr {

const Error NoRowsAffected = Error::New("NoRowsAffected");
const Error DuplicateDownloadRequest = Error::New("duplicate download request");
const Error MustUpgradeError = Error::New("Must Upgrade");
const Error NoExternalStorageError = Error::New("No external storage");
const Error NoSession = Error::New("No session");
const Error InvalidSession = Error::New("Invalid session");
const Error Halting = Error::New("haltEvent set");
const Error NetworkError = Error::New("Network Error");

}  // namespace quor::quorapperr
