#pragma once

// Get and set a secret text by service and user in the platform's credential store. The
// platform provider keeps each secret as the generic credential "<service>::<user>"
// (wincred/credential.h). The secret storages reach the credential store only through a
// Provider, so that tests can put an in-memory one in its place.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <memory>
#include <string>
#include <string_view>

namespace quor::keyring {

// A credential store keyed by (service, user). Implementations may be called from any
// thread.
class Provider {
 public:
  virtual ~Provider();
  // The secret stored for (service, user). A missing entry is an error that wraps
  // wincred::ErrElementNotFound (never an empty secret).
  virtual Result<util::SecretBytes> Get(std::string_view service, std::string_view user) = 0;
  // Stores `secret` for (service, user), replacing any earlier one.
  virtual Result<void> Set(std::string_view service, std::string_view user, BytesView secret) = 0;
};

// "<service>::<user>": the target name of the credential that holds (service, user).
std::string TargetName(std::string_view service, std::string_view user);

// The platform provider: generic credentials of the credential store under TargetName,
// errors of wincred returned unchanged. One shared instance for the life of the process.
std::shared_ptr<Provider> PlatformProvider();

// Get and Set of the platform provider.
Result<util::SecretBytes> Get(std::string_view service, std::string_view user);
Result<void> Set(std::string_view service, std::string_view user, BytesView secret);

}  // namespace quor::keyring
