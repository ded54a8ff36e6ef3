/*
 * Rebuilds the signed message by hand and verifies real signatures against it, so a change in the
 * order, the lengths or the context shows up here. The key pair is new for each test, which is why
 * no signature bytes are written down; signatures are compared only when made with the same pair.
 */
#include "quorlib/sign/authaccsig/authaccsig.h"

#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/types/constants.h"

#include <gtest/gtest.h>

namespace quor::authaccsig {
namespace {

// A string literal with its NUL bytes, without the terminating one.
template <size_t N>
Bytes Lit(const char (&s)[N]) {
  // The explicit length keeps the embedded NULs; a bare pointer would be read only up to the first
  // one.
  return Bytes(s, N - 1);
}

// Ignores its arguments and fails each time with err_, which is public so that a test can compare
// against it.
class FailingSigner : public types::Signer {
 public:
  Result<Bytes> Sign(BytesView, std::string_view) const override { return Fail(err_); }
  const Error err_ = Error::New("libsodium returned error signing");
};

class AuthAccSigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<signkeypair::SignKeyPair>(signkeypair::New().value());
    data_.Username = "u";
    data_.AuthToken.fill(0x01);
    data_.AuthPubKey = Bytes(32, '\x02');
  }
  std::unique_ptr<signkeypair::SignKeyPair> pair_;
  AuthenticateAccountPubData data_;
};

// The signed message, written out by hand: lengths 3, 16, 1, 32, 32, then the five parts.
TEST_F(AuthAccSigTest, SignsTheFivePartsInOrder) {
  auto sig = Sign(*pair_, "tok", types::ServiceDomain, data_);
  ASSERT_TRUE(sig.has_value());
  // 22 context characters, "*", the version byte, "*" and 64 signature bytes make 89.
  EXPECT_EQ(sig->size(), 89u);
  // Each length sits in its own literal because "3\016" would read \016 as one octal escape. The
  // empty item after the lengths ends the list.
  const Bytes expected = Lit("3\0"
                             "16\0"
                             "1\0"
                             "32\0"
                             "32\0"
                             "\0") +
                         "tok" + '\0' + "kestivon.example" + '\0' + "u" + '\0' + Bytes(32, '\x01') +
                         '\0' + Bytes(32, '\x02');
  EXPECT_TRUE(pair_->Verify(expected, *sig, types::AccountAuthenticationContext).has_value());
  EXPECT_FALSE(pair_->Verify(expected, *sig, types::DeviceAuthenticationContext).has_value());

  // The signature field is never signed.
  AuthenticateAccountPubData with_sig = data_;
  with_sig.AuthSignature = *sig;
  auto again = Sign(*pair_, "tok", types::ServiceDomain, with_sig);
  ASSERT_TRUE(again.has_value());
  // Equality is a fair test because Ed25519 signatures are deterministic.
  EXPECT_EQ(*again, *sig);
}

TEST_F(AuthAccSigTest, EverySignedPartMatters) {
  auto base = Sign(*pair_, "tok", types::ServiceDomain, data_);
  ASSERT_TRUE(base.has_value());
  AuthenticateAccountPubData user = data_, token = data_, key = data_;
  user.Username = "U";
  // The last byte is changed, so a token cut short before signing would be noticed.
  token.AuthToken[31] = 0x02;
  key.AuthPubKey[0] = '\x03';
  for (const auto& [name, session, domain, d] :
       {std::tuple<const char*, std::string, std::string_view, AuthenticateAccountPubData>{
            "session", "tok2", types::ServiceDomain, data_},
        {"domain", "tok", "other.example", data_},
        {"user", "tok", types::ServiceDomain, user},
        {"token", "tok", types::ServiceDomain, token},
        {"key", "tok", types::ServiceDomain, key}}) {
    auto sig = Sign(*pair_, session, domain, d);
    ASSERT_TRUE(sig.has_value()) << name;
    EXPECT_NE(*sig, *base) << name;
  }
}

TEST_F(AuthAccSigTest, SignerErrorPassesThrough) {
  FailingSigner signer;
  auto sig = Sign(signer, "tok", types::ServiceDomain, data_);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error(), signer.err_);
}

}  // namespace
}  // namespace quor::authaccsig
