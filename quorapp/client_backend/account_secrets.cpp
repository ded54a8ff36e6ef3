// The account's secrets: the level-2 secret (made here, wrapped with the password-derived
// level-1 secret, kept in the secret storage), the key ring's key pairs and key bundle,
// the account-authentication signature and the named secrets of the store.
//
// Nothing here logs. Working copies of secrets are wiped before return; the derived key
// is cleared on every way out.

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/storage/storage.h"
#include "quorlib/kdf/kdf.h"
#include "quorlib/sign/authaccsig/authaccsig.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/secret.h"

namespace quor::client_backend {

namespace {

// Clears the derived key when the operation ends, however it ends.
class ClearOnExit {
 public:
  explicit ClearOnExit(kdf::DerivedKey& key) : key_(key) {}
  ~ClearOnExit() { key_.Clear(); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  // Not owned: the key must outlive the guard. Callers declare the guard right after the key in
  // the same scope, so it is destroyed first and the reference is still valid when Clear runs.
  kdf::DerivedKey& key_;
};

// The key depends on the user name, the service domain and the password together. Wrapping and
// unwrapping the level-2 secret both come through here, because a secret wrapped under one set of
// inputs needs the same set to open it.
Result<kdf::DerivedKey> Derive(std::string_view username, std::string_view password) {
  auto key = kdf::NewDerivedKey(username, types::ServiceDomain, password);
  if (!key) return Fail(key.error().Wrap("NewDerivedKey"));
  return key;
}

}  // namespace

// Both pairs come back unencrypted and unsaved; the caller has to export them under the level-2
// secret before they are kept.
Result<std::pair<keypair::KeyPair, signkeypair::SignKeyPair>> genNewKeyPairs() {
  QUOR_TRY_ASSIGN_WRAP(keypair::KeyPair box, "keypair.New()", keypair::New());
  QUOR_TRY_ASSIGN_WRAP(signkeypair::SignKeyPair sign, "signkeypair.New()", signkeypair::New());
  return std::make_pair(std::move(box), std::move(sign));
}

// Builds a new account's secrets without touching a store. The level-2 secret is returned beside
// them in usable form, and the caller must save it, since both exports and the key bundle are
// sealed under it.
Result<std::pair<apptypes::Secrets, symmetric::SymmetricKey>> GenVolatileSecrets(
    std::string_view username, std::string_view password) {
  QUOR_TRY_ASSIGN(kdf::DerivedKey derived, Derive(username, password));
  ClearOnExit clear(derived);

  QUOR_TRY_ASSIGN_WRAP(symmetric::SymmetricKey level2, "symmetric.NewFromRandom",
                       symmetric::NewFromRandom());
  QUOR_TRY_ASSIGN_WRAP(auto pairs, "genNewKeyPairs", genNewKeyPairs());
  auto& [box, sign] = pairs;
  apptypes::Secrets out;
  QUOR_TRY_ASSIGN_WRAP(out.KeyPairExport, "keyPair.Export", box.Export(level2));
  // The result is held instead of being returned at once on failure, so that the signing pair is
  // cleared on both outcomes.
  Result<signkeypair::SignKeyPairExport> sign_export = sign.Export(level2);
  sign.Clear();
  if (!sign_export) return Fail(sign_export.error().Wrap("signkeypair.Export()"));
  out.SignKeyPairExport = std::move(*sign_export);

  // The key bundle: both exports as four parts, sealed under the level-2 secret.
  Bytes bundle = util::JoinStringToBeSigned(
      {out.KeyPairExport.PublicKey, out.KeyPairExport.EncryptedSecretKey,
       out.SignKeyPairExport.PublicKey, out.SignKeyPairExport.EncryptedSecretKey});
  QUOR_TRY_ASSIGN_WRAP(out.Keys, "level2Secret.Encrypt()", level2.Encrypt(bundle));
  out.AuthPubKey = derived.AuthPubKey();
  // Of the output, only this field and AuthPubKey depend on the password. The key pairs hang on
  // the level-2 secret, which is why RewrapSecrets can change the password without making new
  // ones.
  QUOR_TRY_ASSIGN(out.EncryptedLevel2Secret, level2.CipherText(derived));
  return std::make_pair(std::move(out), std::move(level2));
}

// The level-2 secret is stored before anything is returned: if that fails, the caller gets the
// error and no secrets, so it cannot go on with exports whose key was not kept.
Result<apptypes::Secrets> GenSecrets(ClientBackend& store, std::string_view username,
                                     std::string_view password) {
  QUOR_TRY_ASSIGN_WRAP(auto made, "GenVolatileSecrets", GenVolatileSecrets(username, password));
  QUOR_TRY_WRAP("StoreLevel2Secret", store.StoreLevel2Secret(made.second));
  return std::move(made.first);
}

// Keeps the level-2 secret and the key pairs and derives a new key around them. The exports are
// copied from the key ring still encrypted, Keys is not filled in, and nothing is written to the
// store.
Result<apptypes::Secrets> RewrapSecrets(ClientBackend& store, std::string_view username,
                                        std::string_view password) {
  QUOR_TRY_ASSIGN_WRAP(std::shared_ptr<AccountKeyRingRow> ring, "MyKeyRingRow", store.MyKeyRingRow());
  QUOR_TRY_ASSIGN(kdf::DerivedKey derived, Derive(username, password));
  ClearOnExit clear(derived);
  QUOR_TRY_ASSIGN_WRAP(symmetric::SymmetricKey level2, "backend.GetLevel2Secret",
                       store.GetLevel2Secret());

  apptypes::Secrets out;
  out.KeyPairExport = KeyPairExport(*ring);
  out.SignKeyPairExport = SignKeyPairExport(*ring);
  out.AuthPubKey = derived.AuthPubKey();
  QUOR_TRY_ASSIGN(out.EncryptedLevel2Secret, level2.CipherText(derived));
  return out;
}

// Needs neither a store nor the level-2 secret: the derived key alone signs. The signature covers
// the session token, the service domain and the data, so the returned token belongs with this
// signature and this session only.
Result<std::pair<authtoken::AuthToken, Bytes>> GenAccountSecrets(
    std::string_view username, std::string_view password, BytesView session_token) {
  QUOR_TRY_ASSIGN(kdf::DerivedKey derived, Derive(username, password));
  ClearOnExit clear(derived);
  authaccsig::AuthenticateAccountPubData data;
  data.Username = std::string(username);
  QUOR_TRY_ASSIGN_WRAP(data.AuthToken, "authtoken.New()", authtoken::New());
  // Every field of data must be set before Sign is called, as the signature is made over data as
  // it stands then.
  data.AuthPubKey = derived.AuthPubKey();
  QUOR_TRY_ASSIGN_WRAP(Bytes signature, "SignAuthenticateAccountData",
                       authaccsig::Sign(derived, session_token, types::ServiceDomain, data));
  return std::make_pair(data.AuthToken, std::move(signature));
}

// The receiving side of the wrapping: derives the key again from the user name and password, opens
// the wrapped level-2 secret and puts it in the secret storage, where later calls find it.
Result<void> ClientBackend::FinishAccountBootstrap(WriteTx& tx, std::string_view username,
                                                   std::string_view password,
                                                   BytesView wrapped_level2) {
  QUOR_TRY_ASSIGN(kdf::DerivedKey derived, Derive(username, password));
  ClearOnExit clear(derived);
  Result<Bytes> plain = derived.Decrypt(wrapped_level2);
  if (!plain) return Fail(plain.error().Wrap("symmetric.NewFromCipherText"));
  // The key protects the account's secret keys: exactly 32 bytes, never a filled-up one.
  if (plain->size() != symmetric::kKeySize) {
    // Taken before the wipe so that the message reports the decrypted length: 31 bytes would give
    // "level-2 secret is 31 bytes, not 32".
    size_t size = plain->size();
    util::Zero(*plain);
    return Failf("symmetric.NewFromCipherText failed: level-2 secret is %zu bytes, not %zu", size,
                 symmetric::kKeySize);
  }
  symmetric::SymmetricKey level2 = symmetric::NewFromBytes(*plain);
  // Wiped after the key is built from it but before the store call, so a failing store leaves no
  // plain bytes in this buffer.
  util::Zero(*plain);
  return StoreLevel2Secret(level2);
}

// Only the value is encrypted; the name is written as it is, for GetSecret to search by. The write
// belongs to the caller's transaction, which is not committed here.
Result<void> ClientBackend::StoreSecret(WriteTx& tx, std::string_view name, BytesView value) {
  QUOR_TRY_ASSIGN(symmetric::SymmetricKey level2, GetLevel2Secret());
  Result<Bytes> sealed = level2.Encrypt(value);
  if (!sealed) return Fail(sealed.error().WithText(Sprintf("Encrypt: %s", sealed.error().c_str())));
  QUOR_TRY(tx.Exec("replace into encrypted_secrets (name, encrypted_value) values (?, ?)",
                   {dbutil::Text(name), dbutil::Blob(*sealed)}));
  return Ok();
}

Result<util::SecretBytes> GetSecret(ClientBackend& store, std::string_view name) {
  QUOR_TRY_ASSIGN(symmetric::SymmetricKey level2, store.GetLevel2Secret());
  Bytes sealed;
  {
    QUOR_TRY_ASSIGN(auto tx, store.StartReadTransaction());
    // The outcome is kept until the transaction has been closed, so a failed read closes it too.
    // Decryption starts only after this block.
    Result<void> read = tx->QueryRow("select encrypted_value from encrypted_secrets where name = ?",
                                     {dbutil::Text(name)})
                            .Scan({dbutil::Dest::Blob(&sealed)});
    (void)tx->Close();
    if (!read) return Fail(read.error().WithText(Sprintf("level2Secret: %s", read.error().c_str())));
  }
  QUOR_TRY_ASSIGN(Bytes plain, level2.Decrypt(sealed));
  util::SecretBytes out(plain);
  // Must come after out is built, or the caller would receive zeros.
  util::Zero(plain);
  return out;
}

// Without a secret storage this is an error, not a silent skip. The storage name must be the one
// GetLevel2Secret uses, or the key would not be found again.
Result<void> ClientBackend::StoreLevel2Secret(const symmetric::SymmetricKey& key) {
  if (!accountSecretStorage_) return Fail("no secret storage");
  return accountSecretStorage_->StoreLevel2Secret(accountStorageName_, key);
}

// Asked of the storage on each call; this code keeps no copy in the backend.
Result<symmetric::SymmetricKey> ClientBackend::GetLevel2Secret() {
  if (!accountSecretStorage_) return Fail("no secret storage");
  return accountSecretStorage_->GetLevel2Secret(accountStorageName_);
}

Result<std::shared_ptr<AccountKeyRingRow>> ClientBackend::MyKeyRingRow() {
  QUOR_TRY_ASSIGN(std::shared_ptr<AccountRow> local, GetLocalAccountRow());
  return LatestKeyRingRow(*local);
}

// Gives the encrypted form that SignKeyPair can import again from a key ring row; saving it is
// left to the caller.
Result<signkeypair::SignKeyPairExport> ExportSignKeyPair(ClientBackend& store,
                                                         const signkeypair::SignKeyPair& pair) {
  QUOR_TRY_ASSIGN(symmetric::SymmetricKey level2, store.GetLevel2Secret());
  return pair.Export(level2);
}

// No decryption takes place: the secret half stays sealed as in the row. The fields are filled by
// position, public key first.
keypair::KeyPairExport KeyPairExport(const AccountKeyRingRow& key_ring) {
  return {key_ring.Public_key, key_ring.Secret_key};
}

signkeypair::SignKeyPairExport SignKeyPairExport(const AccountKeyRingRow& key_ring) {
  return {key_ring.Sig_public_key, key_ring.Sig_secret_key};
}

// Unlike KeyPairExport, this opens the secret key with the level-2 secret, so it fails when that
// cannot be fetched.
Result<keypair::KeyPair> KeyPair(ClientBackend& store, const AccountKeyRingRow& key_ring) {
  QUOR_TRY_ASSIGN(symmetric::SymmetricKey level2, store.GetLevel2Secret());
  return keypair::Import(level2, key_ring.Public_key, key_ring.Secret_key);
}

Result<signkeypair::SignKeyPair> SignKeyPair(ClientBackend& store,
                                             const AccountKeyRingRow& key_ring) {
  QUOR_TRY_ASSIGN(symmetric::SymmetricKey level2, store.GetLevel2Secret());
  return signkeypair::Import(level2, key_ring.Sig_public_key, key_ring.Sig_secret_key);
}

}  // namespace quor::client_backend
