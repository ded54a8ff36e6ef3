/*
 * Checks which fields of a device's request are signed, and in which layout, and what its JSON
 * looks like. The signature test rebuilds the message by hand and verifies it with a key pair made
 * fresh for each test. The six-key JSON test both parses the text and looks at it raw, since
 * parsing loses the key order.
 */
#include "quorlib/sign/authdevsig/authdevsig.h"

#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/idtext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quor::authdevsig {
namespace {

// A string literal with its NUL bytes, without the terminating one.
template <size_t N>
Bytes Lit(const char (&s)[N]) {
  return Bytes(s, N - 1);
}

class AuthDevSigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<signkeypair::SignKeyPair>(signkeypair::New().value());
    data_.AccountServerHint = "ah";
    data_.DeviceServerHint = "dh";
    data_.Username = "u";
    data_.AuthToken.fill(0x01);
    data_.AuthPubKey = Bytes(pair_->Pk());
  }
  std::unique_ptr<signkeypair::SignKeyPair> pair_;
  AuthenticateDeviceData data_;
};

// The signed message, written out by hand: lengths 3, 16, 2, 2, 1, 32, 32, then the parts.
TEST_F(AuthDevSigTest, SignsTheSevenPartsInOrder) {
  auto sig = Sign(*pair_, "tok", types::ServiceDomain, data_);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->size(), 88u);
  // The lengths are separate literals so that a NUL escape does not swallow the digit after it:
  // "2\01" would hold the single byte \01, not a NUL and a 1.
  const Bytes expected = Lit("3\0"
                             "16\0"
                             "2\0"
                             "2\0"
                             "1\0"
                             "32\0"
                             "32\0"
                             "\0") +
                         "tok" + '\0' + "kestivon.example" + '\0' + "ah" + '\0' + "dh" + '\0' +
                         "u" + '\0' + Bytes(32, '\x01') + '\0' + data_.AuthPubKey;
  EXPECT_TRUE(pair_->Verify(expected, *sig, types::DeviceAuthenticationContext).has_value());
  EXPECT_FALSE(pair_->Verify(expected, *sig, types::AccountAuthenticationContext).has_value());

  // The signature and the two hash ids are never signed.
  AuthenticateDeviceData extra = data_;
  extra.AuthSignature = *sig;
  extra.AccountHashID = Bytes(32, 'a');
  extra.DeviceHashID = Bytes(32, 'd');
  auto again = Sign(*pair_, "tok", types::ServiceDomain, extra);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *sig);

  // The two hints are distinct parts: swapping them changes what is signed.
  AuthenticateDeviceData swapped = data_;
  // Both hints are two bytes long, so the length list stays the same and only their positions tell
  // them apart.
  std::swap(swapped.AccountServerHint, swapped.DeviceServerHint);
  auto other = Sign(*pair_, "tok", types::ServiceDomain, swapped);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *sig);
}

TEST_F(AuthDevSigTest, JsonHasExactlyTheSixKeys) {
  // The 0xff byte gives a "/" and the four-byte length gives "==", which pins the standard
  // alphabet and the padding.
  data_.AuthSignature = Bytes("sig\xff", 4);
  data_.AccountHashID = Bytes(32, 'a');
  data_.DeviceHashID = Bytes(32, 'd');
  auto text = MarshalJSON(data_);
  ASSERT_TRUE(text.has_value());
  const auto j = nlohmann::json::parse(*text);
  ASSERT_TRUE(j.is_object());
  // Six keys in all means neither hash id leaked into the object, though both are set.
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j.at("account_server_hint"), "YWg=");
  EXPECT_EQ(j.at("device_server_hint"), "ZGg=");
  EXPECT_EQ(j.at("username"), "u");
  EXPECT_EQ(j.at("auth_token"), util::Base64Std(Bytes(32, '\x01')));
  EXPECT_EQ(j.at("auth_pub_key"), util::Base64Std(data_.AuthPubKey));
  EXPECT_EQ(j.at("auth_signature"), "c2ln/w==");
  // Offset 2 is just past the opening brace and quote.
  EXPECT_EQ(text->find("account_server_hint"), 2u);  // fields in declaration order
}

TEST_F(AuthDevSigTest, JsonOfInvalidUtf8UserNameDoesNotThrow) {
  // 0xc3 opens a two-byte sequence but "(" cannot continue it, so only that byte is replaced and
  // "(" survives.
  data_.Username = "bad\xc3(";
  auto text = MarshalJSON(data_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(nlohmann::json::parse(*text).at("username"), "bad\xef\xbf\xbd(");
}

}  // namespace
}  // namespace quor::authdevsig
