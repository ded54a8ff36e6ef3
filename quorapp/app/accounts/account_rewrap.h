#pragma once

// The steps that password and user-name changes share: the new account event that carries
// the level-2 secret wrapped for a (user name, password), and the finish that stores the
// secret again once the server has taken that event.

#include "quorapp/client_backend/client_backend.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/secret.h"

#include <string_view>

namespace quor::quorapp {

// The account event below the account's server event with `username`, the own account's
// client token, and the level-2 secret wrapped under the key derived from `username` and
// `password` with that key's authentication public key. Each failure is logged and
// returned: "backend.RewrapSecrets failed: %s", "backend.GetLocalAccount failed: %s",
// "constructServerEvent failed: %s".
Result<events::Event> RewrappedAccountEvent(client_backend::ClientBackend& store,
                                            std::string_view username,
                                            const util::SecretBytes& password);

// In a write of its own (committed on every way out): opens the wrapped secret of the sent
// `account_event` with the key of (`username`, `password`) and stores it in the secret
// storage. The write's start error unchanged, "FinishAccountBootstrap() failed: %s".
Result<void> FinishRewrap(client_backend::ClientBackend& store, std::string_view username,
                          const util::SecretBytes& password, const events::Event& account_event);

}  // namespace quor::quorapp
