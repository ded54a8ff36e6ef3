#pragma once

// A local account made the way account creation will make it, for the tests of the
// application object before account creation exists: the account's first events made by
// BootstrapNewAccount in a fresh store under a reserved storage name, seeded into the
// loopback server (hints and times copied), the local-account mark, the device's signing
// secret key stored as "device-sign-key-pair-sk" (ExportSignKeyPair, sealed with the
// level-2 secret, kept in `secrets`), and the events stored. The store is closed again, so
// that StartUp can open it. Tests only.

#include "quorapp/storage/storage.h"
#include "quorapp/types/account_identifier.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "testing/loopback/loopback_server.h"

#include <memory>
#include <string>

namespace quor::apptesting {

struct LocalAccount {
  // User name and the server's host name: what StartUp is given.
  apptypes::AccountIdentifier id;
  std::string storage_name;
  loopback::SeededAccount seeded;
  // The device's signing key pair, for a bare client logging the same device in.
  std::shared_ptr<signkeypair::SignKeyPair> device_key;
};

// Makes account `username` (password `password`) on `server` in QuorLocalDatabaseDir; its
// level-2 secret goes to `secrets`, which the application object must be given too.
Result<LocalAccount> MakeLocalAccount(loopback::LoopbackServer& server,
                                      std::shared_ptr<storage::AccountSecretStorage> secrets,
                                      std::string username, std::string password = "correct horse");

}  // namespace quor::apptesting
