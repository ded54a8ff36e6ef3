/*
 * Makes two self-signed certificate authorities and five leaf certificates in the TestPki
 * constructor and keeps them only as PEM text; the OpenSSL objects are freed by the time it ends.
 * Keys come from NewKey, a Shape says what a certificate states, MakeCert signs it with an
 * Authority (or with its own key), and CertPem and KeyPem turn the result into text. Find later
 * picks a stored pair by its Leaf value. An OpenSSL failure on the way goes through Die and aborts
 * the process, so the helpers return no errors.
 */
#include "testing/loopback/pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace quor::loopback {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Certificates are the test harness's own making: a failure is a broken environment.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "TestPki: %s failed: ", what);
  // The reason for the failure is in OpenSSL's error queue of this thread; `what` only names the
  // step.
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Fits only calls that return exactly 1 on success. X509_sign returns the signature's length
// instead, around 70 for a P-256 key, so MakeCert tests that one itself.
void Check(int ok, const char* what) {
  if (ok != 1) Die(what);
}

Pkey NewKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) Die("EVP_PKEY_Q_keygen");
  return key;
}

// A certificate authority: its certificate and key.
struct Authority {
  Cert cert;
  Pkey key;
};

// Parses `value` in OpenSSL's configuration syntax and appends the extension to `cert`. Values
// such as "hash" and "keyid" are worked out from the certificates in the context, so the subject's
// public key and the issuer's key identifier must be set before the call.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Die("X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1), "X509_add_ext");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// What a certificate says besides its key and issuer.
struct Shape {
  std::string common_name;
  uint64_t serial = 0;
  time_t not_before = 0;
  time_t not_after = 0;
  bool is_ca = false;
  std::string alt_names;  // subjectAltName value, leaves only
};

// A certificate of `key` with `shape`, issued by `issuer` (self-signed when null).
Cert MakeCert(const Shape& shape, EVP_PKEY* key, const Authority* issuer) {
  Cert cert(X509_new());
  if (!cert) Die("X509_new");
  X509* x = cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(x, 2), "X509_set_version");
  Check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), shape.serial), "set serial");
  if (ASN1_TIME_set(X509_getm_notBefore(x), shape.not_before) == nullptr) Die("notBefore");
  if (ASN1_TIME_set(X509_getm_notAfter(x), shape.not_after) == nullptr) Die("notAfter");
  // This name is owned by the certificate and edited in place, so it is neither set again nor
  // freed.
  X509_NAME* name = X509_get_subject_name(x);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Loopback test"), -1,
                                   -1, 0),
        "subject O");
  Check(X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>(shape.common_name.c_str()), -1, -1, 0),
        "subject CN");
  // A self-signed certificate is its own issuer, so its subject must be complete here, before it
  // is copied as the issuer name.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : x;
  Check(X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)), "X509_set_issuer_name");
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  Check(X509_set_pubkey(x, key), "X509_set_pubkey");
  if (shape.is_ca) {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(x, issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExtension(x, issuer_cert, NID_subject_alt_name, shape.alt_names.c_str());
    // Copies the issuer's subject key identifier. "always" makes a missing one an error, which
    // cannot happen here since the is_ca branch gives each authority one.
    AddExtension(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  }
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : key;
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) Die("X509_sign");
  return cert;
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) Die("BIO_new");
  Check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied out
  // by length before `bio` is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

util::SecretBytes KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio) Die("BIO_new");
  // With a null cipher the key is written unencrypted, and loading it needs no passphrase.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return util::SecretBytes(std::string_view(data, static_cast<size_t>(n)));
}

Authority MakeAuthority(const char* name, uint64_t serial, time_t now) {
  Authority ca;
  ca.key = NewKey();
  // Starting a day before `now` tolerates clocks that run somewhat behind. The ten years are 10 *
  // 365 * 86400 = 315,360,000 seconds, which still fits a 32-bit int.
  Shape shape{name, serial, now - 86400, now + 10 * 365 * 86400, true, ""};
  ca.cert = MakeCert(shape, ca.key.get(), nullptr);
  return ca;
}

constexpr const char* kLocalhostNames = "DNS:localhost,IP:127.0.0.1";

}  // namespace

const TestPki& TestPki::Get() {
  // The static is initialised once even if several threads arrive together. As it is never
  // deleted, code running during process exit can still use it.
  static const TestPki* pki = new TestPki();  // lives for the process
  return *pki;
}

TestPki::TestPki() {
  const time_t now = std::time(nullptr);
  Authority ca = MakeAuthority("Loopback test CA", 1, now);
  // Serial 1 may repeat because serials need to be unique only per issuer. The different name
  // matters: a leaf of this CA finds no issuer at all in a store that holds just the first one.
  Authority other = MakeAuthority("Loopback other CA", 1, now);
  ca_pem_ = CertPem(ca.cert.get());
  other_ca_pem_ = CertPem(other.cert.get());

  // The two "localhost" leaves share key, names and validity; only the serial differs.
  Pkey key = NewKey();
  Shape localhost{"localhost", 2, now - 86400, now + 2 * 365 * 86400, false, kLocalhostNames};
  localhost_ = {CertPem(MakeCert(localhost, key.get(), &ca).get()), KeyPem(key.get())};
  Shape second = localhost;
  second.serial = 3;
  second_serial_ = {CertPem(MakeCert(second, key.get(), &ca).get()), KeyPem(key.get())};

  Pkey other_key = NewKey();
  // Reuses the `localhost` shape, serial 2 included, so this leaf differs from localhost_ in its
  // issuer and key, not in what it claims.
  other_ca_ = {CertPem(MakeCert(localhost, other_key.get(), &other).get()),
               KeyPem(other_key.get())};

  Pkey name_key = NewKey();
  Shape other_name{std::string(kOtherHostName), 4, localhost.not_before, localhost.not_after,
                   false, "DNS:" + std::string(kOtherHostName)};
  other_name_ = {CertPem(MakeCert(other_name, name_key.get(), &ca).get()),
                 KeyPem(name_key.get())};

  Pkey old_key = NewKey();
  Shape expired = localhost;
  expired.serial = 5;
  // Both ends lie in the past: valid from 30 days ago until one day ago, a window of 29 days.
  expired.not_before = now - 30 * 86400;
  expired.not_after = now - 86400;
  expired_ = {CertPem(MakeCert(expired, old_key.get(), &ca).get()), KeyPem(old_key.get())};
}

const TestPki::LeafPems& TestPki::Find(Leaf leaf) const {
  switch (leaf) {
    case Leaf::kLocalhost:
      return localhost_;
    case Leaf::kLocalhostSecondSerial:
      return second_serial_;
    case Leaf::kOtherCa:
      return other_ca_;
    case Leaf::kOtherName:
      return other_name_;
    case Leaf::kExpired:
      return expired_;
  }
  // Reached only by a value that is no enumerator. Having no default case lets the compiler warn
  // when a new Leaf is not handled.
  std::abort();
}

const std::string& TestPki::LeafPem(Leaf leaf) const { return Find(leaf).cert; }
const util::SecretBytes& TestPki::LeafKeyPem(Leaf leaf) const { return Find(leaf).key; }

}  // namespace quor::loopback
