// The test certificates, checked with OpenSSL's own verification rather than through our
// server, so that a wrong certificate cannot hide behind a wrong server.

#include "testing/loopback/pki.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>

namespace quor::loopback {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Gives null when `pem` holds no readable certificate. The BIO reads straight from the string's
// buffer without copying, so the string must outlive it, as it does here.
Cert Parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The verification error of `leaf` against `root` alone for `host` now; X509_V_OK when it
// passes.
int Verify(const std::string& leaf, const std::string& root, const char* host) {
  Cert cert = Parse(leaf), ca = Parse(root);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                X509_STORE_free);
  // The store takes its own reference, so `ca` still releases its own.
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  // The null argument means no intermediate certificates: an issuer can come only from the store.
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  // Must follow the init call and precede the verification. Without a host no name is compared,
  // and the kOtherName leaf would pass for "localhost". Length 0 means that `host` ends with a
  // zero.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0);
  // The result is read from the context below, since the return value does not say which check
  // failed.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestPkiTest, OnlyTheLocalhostLeavesOfTheTestCaPassForLocalhost) {
  const TestPki& pki = TestPki::Get();
  struct Case {
    Leaf leaf;
    const char* host;
    int error;
  };
  // Each refused pair has a single fault, so its error code shows that the intended check caught
  // it. kOtherName runs with both hosts to show that nothing but its name is wrong.
  const Case cases[] = {
      {Leaf::kLocalhost, "localhost", X509_V_OK},
      {Leaf::kLocalhostSecondSerial, "localhost", X509_V_OK},
      {Leaf::kOtherCa, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {Leaf::kOtherName, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {Leaf::kOtherName, "other.example", X509_V_OK},
      {Leaf::kExpired, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.leaf));
    EXPECT_EQ(Verify(pki.LeafPem(c.leaf), pki.CaPem(), c.host), c.error);
  }
  // Passing under its own root shows that the leaf is sound and was refused above only for its
  // issuer.
  EXPECT_EQ(Verify(pki.LeafPem(Leaf::kOtherCa), pki.OtherCaPem(), "localhost"), X509_V_OK);
  Cert leaf = Parse(pki.LeafPem(Leaf::kLocalhost));
  // The host check above covers DNS names, so the IP entry needs its own call; 1 means a match.
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
}

TEST(TestPkiTest, TheTwoLocalhostLeavesDifferOnlyInTheirSerial) {
  const TestPki& pki = TestPki::Get();
  EXPECT_EQ(&pki, &TestPki::Get()) << "one set of certificates per process";
  Cert a = Parse(pki.LeafPem(Leaf::kLocalhost));
  Cert b = Parse(pki.LeafPem(Leaf::kLocalhostSecondSerial));
  ASSERT_TRUE(a && b);
  // The serials are compared directly because different PEM text proves little: ECDSA signatures
  // are normally random, so even equal contents signed twice would differ.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(a.get()), X509_get_subject_name(b.get())), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(a.get()), X509_get_issuer_name(b.get())), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(a.get()), X509_get0_notBefore(b.get())), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(a.get()), X509_get0_notAfter(b.get())), 0);
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative value when they cannot
  // be compared, so only 1 will do.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())), 1);
  EXPECT_EQ(pki.LeafKeyPem(Leaf::kLocalhost).view(),
            pki.LeafKeyPem(Leaf::kLocalhostSecondSerial).view());
  EXPECT_NE(pki.LeafPem(Leaf::kLocalhost), pki.LeafPem(Leaf::kLocalhostSecondSerial));
}

}  // namespace
}  // namespace quor::loopback
