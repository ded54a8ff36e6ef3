/*
 * Checks the built-in pins and the parser behind them. The first test verifies each built-in leaf
 * against its CA with OpenSSL's own chain check, so it fails if a certificate is out of date,
 * names another host or was issued by another authority. The others feed parseHostCerts and
 * ParsesAsCertificate damaged variants of the first built-in row, and the death test covers
 * replacing a table already read.
 */
#include "quorapp/quorapphttp/pins.h"

#include "quorlib/types/constants.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quor::quorapphttp {
namespace {

// Null when the bytes don't parse; otherwise the caller owns the certificate.
X509* FromDer(BytesView der) {
  const unsigned char* p = UData(der);
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Whether `leaf` chains to `ca` alone and names `host`, now.
bool IssuedFor(BytesView leaf_der, BytesView ca_der, const std::string& host) {
  std::unique_ptr<X509, decltype(&X509_free)> leaf(FromDer(leaf_der), &X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(FromDer(ca_der), &X509_free);
  if (!leaf || !ca) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  // The store takes a reference of its own, so `ca` still releases only its own.
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  // The null argument means no intermediate certificates are offered: the leaf must be issued by
  // `ca` directly.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  // Without a host set, verification would check the chain and dates but no name.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  // Also requires that the certificate's extensions allow use as a TLS server.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Only 1 means verified; 0 and negative results are both failures.
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(PinsTest, BuiltInTableParsesAndEachLeafIsValidForItsHost) {
  const auto& table = BuiltInPins();
  // An assertion rather than an expectation: it ends the test before the indexing below could run
  // past a shorter table.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].host, "api." + std::string(types::ServiceDomain));
  EXPECT_EQ(table[1].host, "staging." + std::string(types::ServiceDomain));
  auto hosts = buildPinnedHosts();
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->size(), 2u);
  for (const auto& entry : table) {
    const pinnedCerts& certs = hosts->at(entry.host);
    ASSERT_EQ(certs.CAs.size(), 1u);
    EXPECT_TRUE(IssuedFor(certs.Leaf, certs.CAs[0], entry.host)) << entry.host;
    // Same leaf and CA with only the name changed, which shows that the true result above depends
    // on the host name.
    EXPECT_FALSE(IssuedFor(certs.Leaf, certs.CAs[0], "other." + std::string(types::ServiceDomain)));
    // The roots as text hold the same certificate.
    auto again = parseHostCerts(entry.leaf_pem, certs.CAsPEM);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->CAs, certs.CAs);
  }
  // The two leaves differ; one CA issued both.
  EXPECT_NE(hosts->begin()->second.Leaf, std::next(hosts->begin())->second.Leaf);
  // Indexing by begin and next is enough, as the size was asserted to be 2.
  EXPECT_EQ(hosts->begin()->second.CAs, std::next(hosts->begin())->second.CAs);
}

TEST(PinsTest, ParseHostCertsErrors) {
  const PinnedHostEntry& good = BuiltInPins()[0];
  // Two copies of one certificate: the parser keeps duplicates, so two entries are expected at the
  // end of this test.
  const std::string ca_twice = good.ca_pem + "\n" + good.ca_pem;
  // A PEM block that is not a certificate.
  const std::string not_a_cert =
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  // The PEM reader accepts this label, so the failure comes from the certificate parser and
  // carries its prefix.
  const std::string other_block =
      "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n";
  struct Case {
    const char* name;
    std::string leaf;
    std::string ca;
    const char* error;  // nullptr: parses; "x509:" prefix: any parser error
  };
  const Case cases[] = {
      {"good", good.leaf_pem, good.ca_pem, nullptr},
      {"two CAs", good.leaf_pem, ca_twice, nullptr},
      {"leaf with text around it", "junk before\n" + good.leaf_pem + "junk after", good.ca_pem,
       nullptr},
      {"no CA", good.leaf_pem, "", "AppendCertsFromPEM failed"},
      {"CA text without certificates", good.leaf_pem, "hello", "AppendCertsFromPEM failed"},
      {"CA block not a certificate", good.leaf_pem, not_a_cert, "AppendCertsFromPEM failed"},
      {"no leaf", "", good.ca_pem, "pem.Decode failed for leafpem"},
      {"leaf text without PEM", "MIIB", good.ca_pem, "pem.Decode failed for leafpem"},
      {"leaf block not a certificate", not_a_cert, good.ca_pem, "x509:"},
      {"leaf block of another kind", other_block, good.ca_pem, "x509:"},
  };
  for (const Case& c : cases) {
    auto certs = parseHostCerts(c.leaf, c.ca);
    if (c.error == nullptr) {
      ASSERT_TRUE(certs) << c.name << ": " << certs.error().Text();
      EXPECT_TRUE(ParsesAsCertificate(certs->Leaf)) << c.name;
      continue;
    }
    ASSERT_FALSE(certs) << c.name;
    // The rest of the text is OpenSSL's reason, which is the library's wording, so only the prefix
    // is compared.
    if (std::string_view(c.error) == "x509:") {
      EXPECT_TRUE(certs.error().Text().starts_with("x509: "))
          << c.name << ": " << certs.error().Text();
    } else {
      EXPECT_EQ(certs.error().Text(), c.error) << c.name;
    }
  }
  auto two = parseHostCerts(good.leaf_pem, ca_twice);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->CAs.size(), 2u);
}

TEST(PinsTest, ParsesAsCertificateWantsExactlyOne) {
  auto certs = parseHostCerts(BuiltInPins()[0].leaf_pem, BuiltInPins()[0].ca_pem);
  ASSERT_TRUE(certs);
  EXPECT_TRUE(ParsesAsCertificate(certs->Leaf));
  // One byte too many parses but leaves trailing data; one byte too few, on the next line, fails
  // in the decoder itself.
  EXPECT_FALSE(ParsesAsCertificate(certs->Leaf + "x"));
  EXPECT_FALSE(ParsesAsCertificate(certs->Leaf.substr(0, certs->Leaf.size() - 1)));
  EXPECT_FALSE(ParsesAsCertificate(""));
}

TEST(PinsDeathTest, ReplacingPinsInUseEndsTheProcess) {
  // The block runs in a child process, so the abort doesn't end the test program. The build comes
  // first because it sets the flag that makes the replacement fatal; its result doesn't matter
  // here.
  EXPECT_DEATH(
      {
        (void)buildPinnedHosts();
        SetPinsTableForTest({});
      },
      "SetPinsTableForTest: the pins are in use already");
}

}  // namespace
}  // namespace quor::quorapphttp
