#pragma once

// Generic credentials: small secrets kept by the operating system's credential store under
// a target name, with the semantics of the Windows Credential Manager that the level-2
// secret storage expects:
//   - Write creates the credential of a target name, or replaces the one there is;
//   - GetGenericCredential reads it back;
//   - Delete removes it;
//   - a target that holds no credential is ErrElementNotFound, never an empty secret.
//
// On this platform the store is the desktop secret service (libsecret, loaded at run time;
// see libsecret.h): each credential is one item of the default collection, found by the
// item attribute "target". Only the target name and the blob are kept.
//
// Every call waits at most kCallTimeout for the secret service (a locked keyring asks the
// user to unlock it); a call that runs out is cancelled and fails with an error wrapping
// ErrTimedOut (bounded_call.h). Without a session bus, secret service or libsecret the
// calls fail with an error saying so. All functions may be called from any thread.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"
#include "wincred/bounded_call.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quor::wincred {

// No credential under the target name ("Element not found."). Compare with Is.
extern const Error ErrElementNotFound;

// The longest wait for one answer of the secret service.
inline constexpr std::chrono::milliseconds kCallTimeout{30000};

// A generic credential. Move-only: the blob is secret.
struct GenericCredential {
  // The credential's name; not empty.
  std::string TargetName;
  // The secret, any bytes.
  util::SecretBytes CredentialBlob;

  // Creates or replaces the credential of TargetName with this blob. An empty TargetName
  // fails with "wincred: empty target name".
  Result<void> Write() const;
  // Removes the credential of TargetName; ErrElementNotFound when there is none.
  Result<void> Delete() const;
};

// A credential record for `target` with an empty blob, to be filled and written.
GenericCredential NewGenericCredential(std::string_view target);

// The credential stored under `target`: ErrElementNotFound when there is none, another
// error when the store cannot be asked.
Result<GenericCredential> GetGenericCredential(std::string_view target);

}  // namespace quor::wincred
