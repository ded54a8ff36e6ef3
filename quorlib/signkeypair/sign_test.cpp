/*
 * Pins the detached signature format from both sides. Published vectors fix the seed derivation
 * and the raw Ed25519 output, then a key pair made fresh for each fixture test signs and verifies
 * under several contexts. Malformed signatures go through the copying and the in-place verifier,
 * which must give the same error text. Those texts are compared whole, so the order of the checks
 * is tested along with their wording.
 */
#include "quorlib/signkeypair/sign.h"

#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace quor::signkeypair {
namespace {

// Unwraps without a check, so it is meant for well-formed hex literals such as the ones below.
Bytes H(std::string_view hex) { return util::FromHex(hex).value(); }

// RFC 8032 section 7.1, TEST 1 (empty message).
constexpr std::string_view kRfcSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

// Libsodium is called directly for the vector because Sign puts the context and "*" in front of
// the message, so its signature field cannot match the published one even for an empty message.
TEST(SignTest, Rfc8032Test1ThroughSeedPair) {
  auto pair = NewFromSeed(H(kRfcSeed));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(Bytes(pair->Pk()), H(kRfcPublic));
  EXPECT_EQ(Bytes(pair->SecretKey()), H(kRfcSeed) + H(kRfcPublic));
  unsigned char sig[64];
  ASSERT_EQ(crypto_sign_detached(sig, nullptr, nullptr, 0, UData(pair->SecretKey())), 0);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(sig), 64), H(kRfcSignature));

  // Our signature field is plain Ed25519 over context, "*", message.
  auto ours = pair->Sign("", std::string(types::EventSignatureContext));
  ASSERT_TRUE(ours.has_value());
  const Bytes signed_bytes = std::string(types::EventSignatureContext) + "*";
  // The offset 8 skips the 5 context bytes and the 3 bytes "*", 0x01, "*", leaving the bare
  // 64-byte signature.
  EXPECT_EQ(crypto_sign_verify_detached(UData(*ours) + 8, UData(signed_bytes), signed_bytes.size(),
                                        UData(H(kRfcPublic))),
            0);
}

class DetachedSignatureTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may dereference pair_
  // without checking it.
  void SetUp() override {
    auto pair = New();
    ASSERT_TRUE(pair.has_value());
    pair_ = std::make_unique<SignKeyPair>(std::move(*pair));
  }
  // Held by pointer because SignKeyPair has no default constructor and can only be filled in once
  // New has succeeded.
  std::unique_ptr<SignKeyPair> pair_;
};

TEST_F(DetachedSignatureTest, LayoutAndContextSeparation) {
  struct Case {
    std::string_view context;
    size_t length;
  };
  // Each length is the context size plus the overhead of 67: 72 stands for a context of 5 bytes,
  // 89 for 22 and 88 for 21.
  const Case cases[] = {
      {types::EventSignatureContext, 72},
      {types::AccountAuthenticationContext, 89},
      {types::DeviceAuthenticationContext, 88},
      {types::UpdateSignatureContext, 72},
  };
  const Bytes message = "message";
  for (const Case& c : cases) {
    auto sig = pair_->Sign(message, c.context);
    ASSERT_TRUE(sig.has_value()) << c.context;
    ASSERT_EQ(sig->size(), c.length) << c.context;
    EXPECT_EQ(sig->substr(0, c.context.size()), c.context);
    EXPECT_EQ(sig->substr(c.context.size(), 3), std::string("*\x01*"));
    EXPECT_TRUE(pair_->Verify(message, *sig, c.context).has_value()) << c.context;
    for (const Case& other : cases) {
      // A context that matches the signing one would verify, so it is left out of the mismatch
      // checks.
      if (other.context == c.context) continue;
      auto r = pair_->Verify(message, *sig, other.context);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "SignVerifyDetached: Context \"" + std::string(c.context) +
                                      "\" != \"" + std::string(other.context) + "\"");
    }
    // Same length, last letter changed: format, context and version still pass, so the error has
    // to come from the Ed25519 check.
    auto changed = pair_->Verify("messagf", *sig, c.context);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().Text(), "SignVerifyDetached: Error verifying signature for context " +
                                          std::string(c.context) + " version 1");
  }
}

// With an empty message the signed bytes are just "event*", so there is still something to sign.
TEST_F(DetachedSignatureTest, EmptyMessageSignsAndVerifies) {
  auto sig = pair_->Sign("", "event");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(pair_->Verify("", *sig, "event").has_value());
  EXPECT_FALSE(pair_->Verify("x", *sig, "event").has_value());
}

// Splitting stops after the second "*": signature bytes may contain "*".
TEST_F(DetachedSignatureTest, SignatureBytesContainingStarStillVerify) {
  // A 64-byte signature holds at least one "*" byte in roughly 22 of 100 cases, so 400 different
  // messages give about 88 hits and finding three is practically certain.
  int found = 0;
  for (int i = 0; i < 400 && found < 3; ++i) {
    const Bytes message = "m" + std::to_string(i);
    auto sig = pair_->Sign(message, "event");
    ASSERT_TRUE(sig.has_value());
    // The search starts at 8, behind "event", the two separators and the version byte, so only
    // signature bytes count.
    if (sig->find('*', 8) == Bytes::npos) continue;
    ++found;
    EXPECT_TRUE(pair_->Verify(message, *sig, "event").has_value()) << i;
  }
  EXPECT_EQ(found, 3);
}

TEST_F(DetachedSignatureTest, MalformedSignaturesAreErrors) {
  auto good = pair_->Sign("msg", "event");
  ASSERT_TRUE(good.has_value());
  const Bytes ed = good->substr(8);
  const Bytes pk(pair_->Pk());
  struct Case {
    std::string name;
    Bytes signature;
    Bytes public_key;
    std::string error;
  };
  const std::string verify_error =
      "SignVerifyDetached: Error verifying signature for context "
      "event version 1";
  // Each entry gets past the checks before the one it aims at. For example, "long version" has a
  // first byte of 1 and so passes the version test, then fails on its length of 2, while an empty
  // version field is reported as version 0. The last entry shows that a foreign context is quoted
  // and escaped in the error.
  const Case cases[] = {
      {"no star", "abc", pk, "SignVerifyDetached failed: unknown signature format (found 1 parts)"},
      {"empty", "", pk, "SignVerifyDetached failed: unknown signature format (found 1 parts)"},
      {"one star", "event*\x01", pk,
       "SignVerifyDetached failed: unknown signature format (found 2 parts)"},
      {"version 2", "event*\x02*" + ed, pk, "SignVerifyDetached: Unknown signature version 2"},
      {"empty version", "event**" + ed, pk, "SignVerifyDetached: Unknown signature version 0"},
      {"long version", "event*\x01\x01*" + ed, pk,
       "SignVerifyDetached failed: unknown signature format (version field of 2 bytes)"},
      {"short signature", "event*\x01*" + ed.substr(0, 63), pk, verify_error},
      {"long signature", "event*\x01*" + ed + "x", pk, verify_error},
      {"empty signature", "event*\x01*", pk, verify_error},
      {"short public key", *good, pk.substr(0, 31), verify_error},
      {"long public key", *good, pk + "x", verify_error},
      {"empty public key", *good, "", verify_error},
      {"escaped context", "ev\"\n\xff*\x01*" + ed, pk,
       "SignVerifyDetached: Context \"ev\\\"\\n\\xff\" != \"event\""},
  };
  // The in-place form gives the same answers over a message laid out behind its room.
  const auto in_place = [](BytesView key, BytesView signature) {
    // Built anew for each call because verification overwrites the room. Here that is 6 bytes for
    // "event" and "*", followed by the 3 message bytes; the "?" filler must not affect the result.
    Bytes laid_out = Bytes(SignRoom("event"), '?') + "msg";
    return SignVerifyDetachedInPlace(key, laid_out, signature, "event");
  };
  for (const Case& c : cases) {
    auto r = SignVerifyDetached(c.public_key, "msg", c.signature, "event");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
    auto p = in_place(c.public_key, c.signature);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Text(), c.error) << c.name;
  }
  // The unaltered signature passes both forms, which shows that the failures above come from the
  // altered part alone.
  EXPECT_TRUE(SignVerifyDetached(pk, "msg", *good, "event").has_value());
  EXPECT_TRUE(in_place(pk, *good).has_value());
  // Three bytes are fewer than the 6 bytes of room, so the context does not fit and the call must
  // fail instead of writing past the end.
  Bytes no_room = "msg";
  EXPECT_FALSE(SignVerifyDetachedInPlace(pk, no_room, *good, "event").has_value());
}

TEST_F(DetachedSignatureTest, SigningRefusesBadContextOrKey) {
  // A verifier would split such a signature at the "*" inside the context and read "ev" as the
  // context.
  auto starred = SignDetached(pair_->SecretKey(), "m", "ev*ent");
  ASSERT_FALSE(starred.has_value());
  EXPECT_EQ(starred.error().Text(), "SignDetached: context must not contain \"*\"");
  // 63 and 65 lie on either side of the valid 64, and 32 is the length of a bare seed.
  for (size_t size : {0u, 32u, 63u, 65u}) {
    auto r = SignDetached(Bytes(size, 'k'), "m", "event");
    ASSERT_FALSE(r.has_value()) << size;
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(r.error().Text().rfind("libsodium returned error signing", 0), 0u) << size;
  }
}

}  // namespace
}  // namespace quor::signkeypair
