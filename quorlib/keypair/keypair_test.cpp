/*
 * Checks key pairs against published vectors, against each other and against malformed input.
 * Known or random pairs exchange boxes through shared keys, sealed boxes and padded sealed boxes,
 * and the results are compared by content, size and exact error text. A stub decrypter lets import
 * build a pair from chosen bytes, including keys of the wrong length. Two tests call libsodium
 * directly, one to confirm the vectors and one to craft a plaintext that the class would not
 * produce.
 */
#include "quorlib/keypair/keypair.h"

#include "quorlib/symmetric/symmetric.h"
#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace quor::keypair {
namespace {

// For literals known to be valid hex, as the result is unwrapped without a check.
Bytes H(std::string_view hex) { return util::FromHex(hex).value(); }

// Answers each Decrypt with the preset result, ignoring its input, so a test can pick the secret
// key bytes, or the error, that Import receives.
class FixedDecrypter : public types::Decrypter {
 public:
  explicit FixedDecrypter(Result<Bytes> out) : out_(std::move(out)) {}
  Result<Bytes> Decrypt(BytesView) const override { return out_; }
  Result<Bytes> out_;
};

// Builds a pair through Import, the one way to choose its keys since the constructor is private.
// The encrypted key is a dummy because the stub ignores it.
KeyPair FromKeys(BytesView pk, BytesView sk) {
  return Import(FixedDecrypter(Bytes(sk)), pk, "unused").value();
}

KeyPair Fresh() { return New().value(); }

// RFC 7748 section 6.1 (the keys of the NaCl distribution's box tests); the NaCl shared key
// is HSalsa20 of the X25519 secret K, the "firstkey" of those tests.
TEST(KeyPairTest, Rfc7748SharedKeyThroughNaClPrecomputation) {
  const Bytes alice_sk = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alice_pk = H("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_sk = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bob_pk = H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes k = H("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const Bytes nacl_shared = H("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");

  // Confirms the vectors apart from KeyPair: the raw X25519 result is K. ComputeSharedKey must not
  // return K itself but the value hashed from it, hence the separate `nacl_shared` below.
  unsigned char raw[32];
  ASSERT_EQ(crypto_scalarmult(raw, UData(alice_sk), UData(bob_pk)), 0);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(raw), 32), k);

  const KeyPair alice = FromKeys(alice_pk, alice_sk);
  const KeyPair bob = FromKeys(bob_pk, bob_sk);
  auto ab = alice.ComputeSharedKey(bob_pk);
  auto ba = bob.ComputeSharedKey(alice_pk);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(Bytes(ab->Key()), nacl_shared);
  EXPECT_EQ(Bytes(ba->Key()), nacl_shared);

  // A box from one side opens on the other.
  auto box = alice.EncryptForPublicKey("hi bob", bob_pk);
  ASSERT_TRUE(box.has_value());
  auto opened = bob.DecryptForPublicKey(*box, alice_pk);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "hi bob");
}

TEST(KeyPairTest, SharedKeyIsSymmetricAndBoundToThePair) {
  const KeyPair a = Fresh(), b = Fresh(), c = Fresh();
  auto box = a.EncrypterForPublicKey(b.Pk()).Encrypt("share");
  ASSERT_TRUE(box.has_value());
  auto opened = b.DecrypterForPublicKey(a.Pk()).Decrypt(*box);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "share");
  // c combines its own secret with a's public key and so derives a different key; the
  // authenticator then does not match.
  auto wrong = c.DecryptForPublicKey(*box, a.Pk());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "secretbox.EasyOpen failed");
}

TEST(KeyPairTest, SharedKeyFromBytesTakesExactly32) {
  // Two objects are built from equal bytes, so the box opens by key value and not by sharing an
  // object.
  const Bytes key(32, 'k');
  auto seal = SharedKeyArray::FromBytes(util::SecretBytes(key));
  auto open = SharedKeyArray::FromBytes(util::SecretBytes(key));
  ASSERT_TRUE(seal && open);
  EXPECT_EQ(seal->Key(), key);
  auto box = seal->Encrypt("m");
  ASSERT_TRUE(box);
  EXPECT_EQ(open->Decrypt(*box).value_or(""), "m");
  // The lengths are empty and one to either side of 32. Unlike peer public keys, shared key bytes
  // are neither cut nor zero-filled.
  for (size_t n : {0u, 31u, 33u}) {
    auto bad = SharedKeyArray::FromBytes(util::SecretBytes(Bytes(n, 'k')));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "SharedKeyArray: key of " + std::to_string(n) + " bytes, want 32");
  }
}

// A peer key whose shared secret anyone can compute must never seal anything.
TEST(KeyPairTest, RefusedPeerKeysFailEveryUse) {
  // The middle of two little-endian keys: with a low byte of 0xed and a top byte of 0x7f around
  // it, the 32 bytes are p = 2^255 - 19; 0xec gives p - 1.
  const Bytes ff30(30, '\xff');
  // The first and third keys are short on purpose: they become dangerous points only after the
  // zero fill, so the refusal has to work on the filled key.
  const struct {
    const char* name;
    Bytes key;
  } cases[] = {
      {"empty (zero-filled)", ""},
      {"all zero", Bytes(32, '\0')},
      {"short 0x01 (zero-filled to the point 1)", "\x01"},
      {"order 8", H("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"order 8 (other)", H("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")},
      {"p - 1", "\xec" + ff30 + "\x7f"},
      {"p", "\xed" + ff30 + "\x7f"},
  };
  const KeyPair own = Fresh();
  auto session_key = symmetric::NewFromRandom();
  ASSERT_TRUE(session_key.has_value());
  const std::string refusal = "keypair.ComputeSharedKey: peer public key refused";
  for (const auto& c : cases) {
    auto shared = own.ComputeSharedKey(c.key);
    ASSERT_FALSE(shared.has_value()) << c.name;
    EXPECT_EQ(shared.error().Text(), refusal);

    // This form returns no Result, so the refusal travels inside the object and surfaces at each
    // use. A caller that does not look at Refusal() still gets an error from Encrypt or Decrypt.
    const SharedKeyArray enc = own.EncrypterForPublicKey(c.key);
    ASSERT_TRUE(enc.Refusal().has_value()) << c.name;
    EXPECT_FALSE(enc.Encrypt("x").has_value()) << c.name;
    EXPECT_FALSE(own.DecrypterForPublicKey(c.key).Decrypt(Bytes(64, '\0')).has_value());
    EXPECT_FALSE(own.EncryptForPublicKey("x", c.key).has_value()) << c.name;
    EXPECT_FALSE(own.DecryptForPublicKey(Bytes(64, '\0'), c.key).has_value()) << c.name;

    // A session-key share for such a member is an error, not a box.
    auto share = session_key->CipherText(own.EncrypterForPublicKey(c.key));
    ASSERT_FALSE(share.has_value()) << c.name;
    // The refusal must pass through the session key's code unchanged, so that the cause remains
    // visible to its caller.
    EXPECT_EQ(share.error().Text(), refusal);
  }
}

TEST(KeyPairTest, ImportTakesFirst32BytesZeroFilled) {
  struct Case {
    Bytes pk, sk, want_pk, want_sk;
  };
  // In turn: exact keys, 10 bytes filled with 22 zeros, 40 bytes cut to 32, and empty keys that
  // become all zeros. The repeated letters are no matching pair, and Import accepts them all the
  // same.
  const Case cases[] = {
      {Bytes(32, 'p'), Bytes(32, 's'), Bytes(32, 'p'), Bytes(32, 's')},
      {Bytes(10, 'p'), Bytes(10, 's'), Bytes(10, 'p') + Bytes(22, '\0'),
       Bytes(10, 's') + Bytes(22, '\0')},
      {Bytes(40, 'p'), Bytes(40, 's'), Bytes(32, 'p'), Bytes(32, 's')},
      {Bytes(), Bytes(), Bytes(32, '\0'), Bytes(32, '\0')},
  };
  for (const Case& c : cases) {
    const KeyPair pair = FromKeys(c.pk, c.sk);
    EXPECT_EQ(Bytes(pair.Pk()), c.want_pk) << c.pk.size();
    EXPECT_EQ(Bytes(pair.SecretKey()), c.want_sk) << c.sk.size();
  }
  const Error err = Error::New("decrypter error");
  // The public key is well formed, so the decrypter's error is the sole reason to fail; it must
  // come back equal to the original.
  auto failed = Import(FixedDecrypter(Result<Bytes>(Fail(err))), Bytes(32, 'p'), "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), err);
}

TEST(KeyPairTest, ExportImportRoundTrip) {
  const KeyPair pair = Fresh();
  auto wrapper = symmetric::NewFromRandom();
  ASSERT_TRUE(wrapper.has_value());
  auto exported = pair.Export(*wrapper);
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->PublicKey, pair.PublicKey());
  // The 32 secret key bytes plus 40 for the secret box: a 24-byte nonce and a 16-byte
  // authenticator.
  EXPECT_EQ(exported->EncryptedSecretKey.size(), 72u);
  auto imported = Import(*wrapper, exported->PublicKey, exported->EncryptedSecretKey);
  ASSERT_TRUE(imported.has_value());
  EXPECT_TRUE(imported->Equal(pair));
  EXPECT_FALSE(imported->Equal(Fresh()));
}

TEST(KeyPairTest, SealedPublicKey) {
  const KeyPair sender = Fresh(), recipient = Fresh(), other = Fresh();
  auto sealed = sender.SealPublicKey(recipient.Pk());
  ASSERT_TRUE(sealed.has_value());
  // The 32-byte public key plus the 48 bytes of overhead.
  EXPECT_EQ(sealed->size(), 80u);
  auto opened = recipient.OpenSealedMessage(*sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, sender.PublicKey());

  // The box was sealed to `recipient`, so another pair cannot open it, although its size is valid
  // and the length check lets it through.
  auto misaddressed = other.OpenSealedMessage(*sealed);
  ASSERT_FALSE(misaddressed.has_value());
  EXPECT_EQ(misaddressed.error().Text(), "cryptobox.CryptoBoxSealOpen failed with error code: -1");

  for (size_t size : {0u, 31u, 33u}) {
    auto r = sender.SealPublicKey(Bytes(size, 'r'));
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().Text(), "cryptobox.CryptoBoxSeal failed: recipient public key is " +
                                    std::to_string(size) + " bytes, not 32");
  }
  // An all-zero key has the right length and passes the size check, so here the failure comes from
  // libsodium, with its return code in the text.
  auto low_order = sender.SealPublicKey(Bytes(32, '\0'));
  ASSERT_FALSE(low_order.has_value());
  EXPECT_EQ(low_order.error().Text(), "cryptobox.CryptoBoxSeal failed with error code: -1");

  // The sizes run up to 48, the largest one refused for its length; a box of 48 has no room for a
  // message.
  for (size_t size : {0u, 1u, 47u, 48u}) {
    auto r = recipient.OpenSealedMessage(Bytes(size, '\0'));
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().Text(), "cryptobox.CryptoBoxSealOpen failed: sealed box of " +
                                    std::to_string(size) + " bytes is too short");
  }
}

TEST(KeyPairTest, PaddedSealedMessages) {
  const KeyPair pair = Fresh();
  struct Case {
    size_t size;
    size_t sealed;
  };
  // Padding always adds at least one byte, then sealing adds 48: 1 and 31 pad to 32 and give 80,
  // 32 pads to 64 and gives 112, and 100 pads to 128 and gives 176.
  for (const Case& c : {Case{1, 80}, Case{31, 80}, Case{32, 112}, Case{100, 176}}) {
    const Bytes message(c.size, 'q');
    auto sealed = pair.EncryptWithPublicKey(message);
    ASSERT_TRUE(sealed.has_value()) << c.size;
    EXPECT_EQ(sealed->size(), c.sealed);
    auto opened = pair.DecryptWithSecretKey(*sealed);
    ASSERT_TRUE(opened.has_value()) << c.size;
    EXPECT_EQ(*opened, message);
  }

  auto empty = pair.EncryptWithPublicKey("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "pad.PadPlaintext failed: invalid plaintext size: 0");

  auto sealed = pair.EncryptWithPublicKey("abc");
  ASSERT_TRUE(sealed.has_value());
  Bytes altered = *sealed;
  // The first 48 bytes are the ephemeral public key and the authenticator, so byte 50 lies in the
  // ciphertext. One flipped bit there must make the whole box fail to open.
  altered[50] ^= 1;
  auto bad = pair.DecryptWithSecretKey(altered);
  ASSERT_FALSE(bad.has_value());
  // This text lacks the "with error code" of OpenSealedMessage; the two wordings are distinct on
  // purpose in the calls to Open.
  EXPECT_EQ(bad.error().Text(), "cryptobox.CryptoBoxSealOpen failed: -1");

  // A sealed plaintext whose last byte claims more padding than there is.
  Bytes badly_padded(3 + kSealOverhead, '\0');
  // Sealed with libsodium directly, because EncryptWithPublicKey would add correct padding. The
  // box opens properly, and the failure comes from unpadding: the last of the 3 bytes is 5, more
  // than the whole plaintext.
  ASSERT_EQ(crypto_box_seal(UData(badly_padded), UData(BytesView("ab\x05")), 3, UData(pair.Pk())),
            0);
  auto unpadded = pair.DecryptWithSecretKey(badly_padded);
  ASSERT_FALSE(unpadded.has_value());
  EXPECT_EQ(unpadded.error().Text(),
            "pad.UnpadPlaintext failed: invalid plaintext size: expecting more than 5 found 3");
}

}  // namespace
}  // namespace quor::keypair
