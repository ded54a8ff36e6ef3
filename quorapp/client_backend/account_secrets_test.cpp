// Account secrets (making, re-wrapping and recovering the level-2 secret, the key bundle,
// the account-authentication signature, named secrets) and the signing of new events.

#include <gtest/gtest.h>

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/kdf/kdf.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "testing/store/views_fixture.h"

namespace quor::client_backend {
namespace {

using namespace testing;

// The helpers always derive keys for user name "alice" under ServiceDomain, so secrets made for
// another name would not open through Unwrap, whatever the password.
class SecretsTest : public ViewsFixture {
 protected:
  // The level-2 secret as `password` opens it from `wrapped`.
  static Result<symmetric::SymmetricKey> Unwrap(BytesView wrapped, std::string_view password) {
    // A wrong password passes this step, because derivation yields a key for it all the same; the
    // mismatch shows up as an error when the cipher text is opened with that key.
    QUOR_TRY_ASSIGN(kdf::DerivedKey key, kdf::NewDerivedKey("alice", types::ServiceDomain, password));
    return symmetric::NewFromCipherText(key, wrapped);
  }
  // Stores the local account with a key ring made of `secrets` (the key ring a new account
  // sends with them).
  void StoreAccountOf(const apptypes::Secrets& secrets) {
    auto account = MakeAccount(kMe, "alice");
    account->Parent = kServer;
    Store(account);
    // A fatal assertion in this lambda leaves only the lambda, not StoreAccountOf, so the lines
    // below it still run after a failure here.
    InWrite([&](WriteTx& tx) { ASSERT_TRUE(backend_->StoreLocalAccount(tx, kMe)); });
    // The ring belongs to kMe, the account just made local, since RewrapSecrets looks for the own
    // newest key ring. Its four exports are copied unchanged from `secrets`, which lets a test
    // compare them byte for byte after a re-wrap.
    auto ring = MakeKeyRing(Id(1, 'k'), kMe, 10);
    ring->Public_key = secrets.KeyPairExport.PublicKey;
    ring->Secret_key = secrets.KeyPairExport.EncryptedSecretKey;
    ring->Sig_public_key = secrets.SignKeyPairExport.PublicKey;
    ring->Sig_secret_key = secrets.SignKeyPairExport.EncryptedSecretKey;
    Store(ring);
  }
};

TEST_F(SecretsTest, NewSecretsAreFreshButTheAuthenticationKeyFollowsTheCredentials) {
  auto a = GenVolatileSecrets("alice", "correct horse");
  auto b = GenVolatileSecrets("alice", "correct horse");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  const apptypes::Secrets& s = a->first;
  const symmetric::SymmetricKey& level2 = a->second;

  // Two runs with equal credentials separate the random parts from the derived ones: the level-2
  // secret and both key pairs must differ, while the authentication public key must be the same,
  // as it depends on user name, domain and password alone.
  EXPECT_FALSE(level2.Marshall().Equals(b->second.Marshall().view()));
  EXPECT_NE(s.KeyPairExport.PublicKey, b->first.KeyPairExport.PublicKey);
  EXPECT_NE(s.SignKeyPairExport.PublicKey, b->first.SignKeyPairExport.PublicKey);
  EXPECT_EQ(s.AuthPubKey, b->first.AuthPubKey);
  auto derived = kdf::NewDerivedKey("alice", types::ServiceDomain, "correct horse");
  EXPECT_EQ(s.AuthPubKey, derived->AuthPubKey());

  // The wrapped level-2 secret opens with the password.
  auto opened = Unwrap(s.EncryptedLevel2Secret, "correct horse");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->Marshall().Equals(level2.Marshall().view()));

  // The key bundle holds exactly the two exports, and they open with the level-2 secret.
  auto bundle = level2.Decrypt(s.Keys);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  auto parts = util::SplitStringToBeSigned(*bundle);
  ASSERT_TRUE(parts) << parts.error().Text();
  // The parts carry no labels, so a reader finds each one by its position. The checks below
  // therefore pin the order as well as the contents.
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0], s.KeyPairExport.PublicKey);
  EXPECT_EQ((*parts)[1], s.KeyPairExport.EncryptedSecretKey);
  EXPECT_EQ((*parts)[2], s.SignKeyPairExport.PublicKey);
  EXPECT_EQ((*parts)[3], s.SignKeyPairExport.EncryptedSecretKey);
  // Importing with `level2` shows that the secret keys are encrypted under the level-2 secret and
  // not under the password's derived key, which is what lets them survive a password change.
  EXPECT_TRUE(keypair::Import(level2, s.KeyPairExport.PublicKey, s.KeyPairExport.EncryptedSecretKey));
  EXPECT_TRUE(signkeypair::Import(level2, s.SignKeyPairExport.PublicKey,
                                  s.SignKeyPairExport.EncryptedSecretKey));

  // Nothing was stored.
  auto stored = backend_->GetLevel2Secret();
  ASSERT_TRUE(stored);
  // level2_ is the secret the fixture's storage held before the test, so equality means that
  // neither run replaced it.
  EXPECT_TRUE(stored->Marshall().Equals(level2_->Marshall().view()));
}

// A new account on one device, its level-2 secret recovered on another with the same
// credentials, then a password change.
TEST_F(SecretsTest, GenBootstrapAndRewrapRoundTrip) {
  auto made = GenSecrets(*backend_, "alice", "old password");
  ASSERT_TRUE(made) << made.error().Text();
  // This copy is read before the storage is exchanged below; the recovered and the re-wrapped
  // secret are both compared with it.
  auto level2 = backend_->GetLevel2Secret();
  ASSERT_TRUE(level2);
  EXPECT_FALSE(level2->Marshall().Equals(level2_->Marshall().view()));  // the new one is stored

  // Another device: a fresh storage receives the same secret from the wrapped form.
  auto device = storage::volatilestorage::New();
  {
    // The old backend is dropped before secrets_ changes, and Open then makes one that works on
    // `device`. From here on backend_ stands for the second device, whose storage has no level-2
    // secret yet.
    backend_.reset();
    secrets_ = device;
    Open();
  }
  InWrite([&](WriteTx& tx) {
    auto wrong = backend_->FinishAccountBootstrap(tx, "alice", "not it", made->EncryptedLevel2Secret);
    ASSERT_FALSE(wrong);
    // Calling rfind with position 0 tests for a prefix: the text has to begin with this, and
    // whatever cause follows is left open.
    EXPECT_EQ(wrong.error().Text().rfind("symmetric.NewFromCipherText failed: ", 0), 0u)
        << wrong.error().Text();
    // Checked between the two attempts, because the second one does store a secret: a failed
    // bootstrap must leave the storage empty. The retry runs in the same write, so a mistyped
    // password does not spoil the transaction.
    EXPECT_FALSE(device->GetLevel2Secret(kFixtureStorageName));
    ASSERT_TRUE(backend_->FinishAccountBootstrap(tx, "alice", "old password",
                                                 made->EncryptedLevel2Secret));
  });
  auto recovered = device->GetLevel2Secret(kFixtureStorageName);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->Marshall().Equals(level2->Marshall().view()));

  // A password change re-wraps the same secret; the key ring's exports stay as stored.
  StoreAccountOf(*made);
  // The account and its key ring must be stored by now, since the exports in the result come from
  // that ring and not from `made`.
  auto rewrapped = RewrapSecrets(*backend_, "alice", "new password");
  ASSERT_TRUE(rewrapped) << rewrapped.error().Text();
  // Only the wrapping changes: the old password no longer opens the new wrapped form, while the
  // new password yields the very same level-2 secret.
  EXPECT_FALSE(Unwrap(rewrapped->EncryptedLevel2Secret, "old password"));
  auto opened = Unwrap(rewrapped->EncryptedLevel2Secret, "new password");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->Marshall().Equals(level2->Marshall().view()));
  EXPECT_EQ(rewrapped->KeyPairExport.PublicKey, made->KeyPairExport.PublicKey);
  // The encrypted secret key is equal to the byte because the level-2 secret it is encrypted under
  // did not change, so nothing needs encrypting again.
  EXPECT_EQ(rewrapped->KeyPairExport.EncryptedSecretKey, made->KeyPairExport.EncryptedSecretKey);
  EXPECT_EQ(rewrapped->SignKeyPairExport.PublicKey, made->SignKeyPairExport.PublicKey);
  EXPECT_EQ(rewrapped->SignKeyPairExport.EncryptedSecretKey, made->SignKeyPairExport.EncryptedSecretKey);
  EXPECT_TRUE(rewrapped->Keys.empty());
  EXPECT_EQ(rewrapped->AuthPubKey,
            kdf::NewDerivedKey("alice", types::ServiceDomain, "new password")->AuthPubKey());
  EXPECT_NE(rewrapped->AuthPubKey, made->AuthPubKey);
}

TEST_F(SecretsTest, AWrappedSecretOfAnotherLengthIsRefused) {
  auto derived = kdf::NewDerivedKey("alice", types::ServiceDomain, "pw");
  ASSERT_TRUE(derived);
  // The sizes are the empty secret and the two neighbours of the valid 32 bytes, so a check for
  // only a minimum or only a maximum would let one of them through.
  for (size_t size : {0, 31, 33}) {
    // The bytes are encrypted with the right derived key, so decryption succeeds and the length
    // alone is left to cause the refusal. For 31 the error ends in "level-2 secret is 31 bytes,
    // not 32".
    Bytes wrapped = *derived->Encrypt(Bytes(size, 'k'));
    InWrite([&](WriteTx& tx) {
      auto r = backend_->FinishAccountBootstrap(tx, "alice", "pw", wrapped);
      ASSERT_FALSE(r) << size;
      EXPECT_EQ(r.error().Text(), "symmetric.NewFromCipherText failed: level-2 secret is " +
                                      std::to_string(size) + " bytes, not 32");
    });
  }
  // After three refused bootstraps the storage still holds the fixture's secret, so a refusal
  // never overwrites a working one.
  EXPECT_TRUE(backend_->GetLevel2Secret()->Marshall().Equals(level2_->Marshall().view()));
}

TEST_F(SecretsTest, RewrapNeedsTheOwnKeyRing) {
  // No account or key ring was stored in this test, so the ring lookup fails and its prefix
  // appears in the error.
  auto r = RewrapSecrets(*backend_, "alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("MyKeyRingRow failed: ", 0), 0u) << r.error().Text();
}

TEST_F(SecretsTest, TheAccountAuthenticationSignature) {
  const Bytes session = "session-token";
  auto made = GenAccountSecrets("alice", "pw", session);
  ASSERT_TRUE(made) << made.error().Text();
  auto& [token, signature] = *made;
  auto again = GenAccountSecrets("alice", "pw", session);
  // The inputs are the same as in the first call, so a difference can come only from the token,
  // which is drawn anew each time.
  EXPECT_NE(again->first, token);

  Bytes pub = kdf::NewDerivedKey("alice", types::ServiceDomain, "pw")->AuthPubKey();
  // The verifier has to rebuild the signed message with the same five parts in the same order;
  // leaving out or swapping one gives another message, and the signature fails.
  Bytes message = util::JoinStringToBeSigned(
      {BytesView(session), types::ServiceDomain, BytesView("alice"), authtoken::View(token), BytesView(pub)});
  EXPECT_TRUE(signkeypair::SignVerifyDetached(pub, message, signature,
                                              types::AccountAuthenticationContext));
  Bytes other = kdf::NewDerivedKey("alice", types::ServiceDomain, "other")->AuthPubKey();
  // Message and signature stay as they were and only the verifying key changes, so the failure
  // shows that the signature is tied to the password.
  EXPECT_FALSE(signkeypair::SignVerifyDetached(other, message, signature,
                                               types::AccountAuthenticationContext));
}

TEST_F(SecretsTest, NamedSecrets) {
  InWrite([&](WriteTx& tx) {
    ASSERT_TRUE(backend_->StoreSecret(tx, "device-sign-key-pair-sk", "first"));
    // The explicit length 6 keeps the zero byte and the "nd" after it; built from the bare
    // literal, the value would end after "sec". This also stores the same name a second time,
    // which must replace "first".
    ASSERT_TRUE(backend_->StoreSecret(tx, "device-sign-key-pair-sk", Bytes("sec\0nd", 6)));
    ASSERT_TRUE(backend_->StoreSecret(tx, "other", "x"));
  });
  auto value = GetSecret(*backend_, "device-sign-key-pair-sk");
  ASSERT_TRUE(value) << value.error().Text();
  EXPECT_EQ(value->view(), Bytes("sec\0nd", 6));
  {
    auto tx = *backend_->StartReadTransaction();
    int64_t rows = 0;
    // Reading the value back cannot tell a replaced row from a second, newer one, so the rows
    // under the name are counted too.
    ASSERT_TRUE(tx->QueryRow("select count(*) from encrypted_secrets where name = ?",
                             {dbutil::Text("device-sign-key-pair-sk")})
                    .Scan({&rows}));
    ASSERT_TRUE(tx->Close());
    EXPECT_EQ(rows, 1);
  }

  auto unknown = GetSecret(*backend_, "never");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "level2Secret: sql: no rows in result set");
  // The "level2Secret: " prefix must not hide the cause: callers tell a name never stored from
  // other failures by this test, not by the text.
  EXPECT_TRUE(quorerr::IsNotFound(unknown.error()));

  // Under another level-2 secret the stored value no longer opens.
  ASSERT_TRUE(storage_->StoreLevel2Secret(kFixtureStorageName, *symmetric::NewFromRandom()));
  EXPECT_FALSE(GetSecret(*backend_, "device-sign-key-pair-sk"));
}

TEST_F(SecretsTest, ExportedSigningKeyPairsOpenWithTheLevel2Secret) {
  auto pair = signkeypair::New();
  auto exported = ExportSignKeyPair(*backend_, *pair);
  ASSERT_TRUE(exported) << exported.error().Text();
  auto back = signkeypair::Import(*level2_, exported->PublicKey, exported->EncryptedSecretKey);
  ASSERT_TRUE(back);
  // The fixture's level2_ is used directly for the import, so this also shows that the export took
  // its key from the store's storage.
  EXPECT_TRUE(back->Equal(*pair));
}

// ---- Signing new events ----

class FinalizeEventTest : public ViewsFixture {};

TEST_F(FinalizeEventTest, SignsWithTheNewestOwnKeyRing) {
  AddAccount(kMe, "me", true);
  TestKeyRing rotated = KeyRing(Id(5, 'k'), kMe, 100, true);
  Store(rotated.row);

  auto event = construct::ProfileEvent(*backend_, "username", "Alice");
  ASSERT_TRUE(event) << event.error().Text();
  // AuthorHash names the signing key ring, not the account, so a receiver can look up the exact
  // public key even after a later rotation.
  EXPECT_EQ(event->Header.AuthorHash, rotated.row->Id);
  EXPECT_EQ(event->Footer.Signature.size(), 72u);
  EXPECT_TRUE(rotated.sign->Verify(util::JoinStringToBeSigned(event->PartsAsByteArrays()),
                                   event->Footer.Signature, types::EventSignatureContext));
  // As a device receiving it would check it: through the author's key ring in the store.
  EXPECT_TRUE(event->VerifySignature());
}

TEST_F(FinalizeEventTest, WithoutKeyRingOrSigningKeyNothingIsSigned) {
  auto none = construct::ProfileEvent(*backend_, "username", "Alice");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("FinalizeEvent failed: "), std::string::npos)
      << none.error().Text();

  AddAccount(kMe, "me", true);
  // The key ring stays stored, but without the level-2 secret its signing key cannot be opened.
  // This sets the second failure apart from the first, where no key ring exists.
  ASSERT_TRUE(storage_->RemoveLevel2Secret(kFixtureStorageName));
  auto locked = construct::ProfileEvent(*backend_, "username", "Alice");
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().Text().find("FinalizeEvent failed: Not found"), std::string::npos)
      << locked.error().Text();
}

// While a new account is made no key ring is stored: the registered one signs, and a key
// ring event keeps the author it was built with.
TEST_F(FinalizeEventTest, TheRegisteredInitialKeyRingSignsUntilOneIsStored) {
  TestKeyRing initial = KeyRing(Id(7, 'k'), kMe, 0, true);
  // The ring is only registered, not stored, so the signatures below can come from nowhere else.
  ASSERT_TRUE(internals().registerInitialKeyRingRow(initial.row));

  auto part = std::make_shared<events::EventPartAccountKeyRing>();
  part->PublicKey = initial.row->Public_key;
  part->SigPublicKey = initial.row->Sig_public_key;
  events::Event ring(part);
  ring.Header.ParentHash = kMe;
  // A recognisable value that is no key ring's id: if Finalize filled in the author here as it
  // does for the profile event below, the comparison after it would fail.
  ring.Header.AuthorHash = "as built";
  ASSERT_TRUE(ring.Finalize(backend_.get()));
  EXPECT_EQ(ring.Header.AuthorHash, "as built");
  EXPECT_TRUE(initial.sign->Verify(util::JoinStringToBeSigned(ring.PartsAsByteArrays()),
                                   ring.Footer.Signature, types::EventSignatureContext));

  auto device = construct::ProfileEvent(*backend_, "username", "Alice");
  ASSERT_TRUE(device) << device.error().Text();
  // Unlike the key ring event, a profile event gets the signing ring's id as its author, even
  // though that ring is not in the store yet.
  EXPECT_EQ(device->Header.AuthorHash, initial.row->Id);
  EXPECT_TRUE(initial.sign->Verify(util::JoinStringToBeSigned(device->PartsAsByteArrays()),
                                   device->Footer.Signature, types::EventSignatureContext));
}

}  // namespace
}  // namespace quor::client_backend
