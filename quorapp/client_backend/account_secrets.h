#pragma once

// The secrets of a local account, as operations on its store: making the level-2 secret
// and the key ring's key pairs of a new account, re-wrapping the level-2 secret for a new
// password or user name, the account-authentication signature, the named secrets of the
// store, and the key pairs of an own key ring opened with the level-2 secret.
//
// The level-2 secret is a random 32-byte key kept in the store's secret storage
// (ClientBackend::GetLevel2Secret / StoreLevel2Secret); only its wrapped form, under the
// level-1 secret derived from user name and password (kdf::NewDerivedKey with
// ServiceDomain), leaves the device. None of these functions logs; every working copy of a
// secret is wiped before they return and the derived key is cleared on every way out. They
// run on the caller's task.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/types/secrets.h"
#include "quorlib/authtoken/authtoken.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <memory>
#include <string_view>
#include <utility>

namespace quor::client_backend {

// New account secrets for (user name, password) and the new level-2 secret they were made
// with, which is stored nowhere: a new box and signing key pair exported under the level-2
// secret, the key bundle (the level-2 secret's secret box of the canonical array of the
// four export fields: box public key, box encrypted secret key, signing public key, signing
// encrypted secret key), the wrapped level-2 secret and the authentication public key.
// Errors: "NewDerivedKey failed: %s", "symmetric.NewFromRandom failed: %s",
// "genNewKeyPairs failed: %s", "keyPair.Export failed: %s", "signkeypair.Export() failed:
// %s", "level2Secret.Encrypt() failed: %s", or the wrapping's error.
Result<std::pair<apptypes::Secrets, symmetric::SymmetricKey>> GenVolatileSecrets(
    std::string_view username, std::string_view password);

// GenVolatileSecrets, then the level-2 secret stored in the store's secret storage before
// the secrets are returned. "GenVolatileSecrets failed: %s", "StoreLevel2Secret failed: %s".
Result<apptypes::Secrets> GenSecrets(ClientBackend& store, std::string_view username,
                                     std::string_view password);

// The current level-2 secret wrapped for a new (user name, password), with the own newest
// key ring's stored exports (unchanged), the new authentication public key and empty Keys;
// nothing is stored. "MyKeyRingRow failed: %s", "NewDerivedKey failed: %s",
// "backend.GetLevel2Secret failed: %s", or the wrapping's error.
Result<apptypes::Secrets> RewrapSecrets(ClientBackend& store, std::string_view username,
                                        std::string_view password);

// A fresh authentication token and the account-authentication signature (authaccsig::Sign
// with the derived key) of the session token, ServiceDomain, the user name, the token and
// the authentication public key. "NewDerivedKey failed: %s", "authtoken.New() failed: %s",
// "SignAuthenticateAccountData failed: %s".
Result<std::pair<authtoken::AuthToken, Bytes>> GenAccountSecrets(std::string_view username,
                                                                 std::string_view password,
                                                                 BytesView session_token);

// A new box key pair and a new signing key pair. "keypair.New() failed: %s",
// "signkeypair.New() failed: %s".
Result<std::pair<keypair::KeyPair, signkeypair::SignKeyPair>> genNewKeyPairs();

// The value stored under `name` (ClientBackend::StoreSecret), decrypted, in memory that
// wipes itself. Opens and closes its own read. The level-2 secret's error, "level2Secret:
// %s" around the read's error (ErrNoRows for a name never stored), or the decryption's
// error.
Result<util::SecretBytes> GetSecret(ClientBackend& store, std::string_view name);

// `pair` exported with its secret key encrypted under the level-2 secret.
Result<signkeypair::SignKeyPairExport> ExportSignKeyPair(ClientBackend& store,
                                                         const signkeypair::SignKeyPair& pair);

// A key ring's key pairs in their stored form (Public_key / Secret_key, Sig_public_key /
// Sig_secret_key).
keypair::KeyPairExport KeyPairExport(const AccountKeyRingRow& key_ring);
signkeypair::SignKeyPairExport SignKeyPairExport(const AccountKeyRingRow& key_ring);

// A key ring's box and signing key pairs, their secret keys opened with the store's
// level-2 secret: GetLevel2Secret's error, or the import's (a key ring of another account
// has no secret keys, and its import fails).
Result<keypair::KeyPair> KeyPair(ClientBackend& store, const AccountKeyRingRow& key_ring);
Result<signkeypair::SignKeyPair> SignKeyPair(ClientBackend& store,
                                             const AccountKeyRingRow& key_ring);

}  // namespace quor::client_backend
