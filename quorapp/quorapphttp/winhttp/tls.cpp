// Server certificates: the verification that ignores an unknown issuer, and the
// certificate of a request's connection.

#include "quorapp/quorapphttp/winhttp/internal.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

namespace quor::winhttp {
namespace internal {
namespace {

// The DER encoding of a certificate, made once for it. Holds a reference to the
// certificate, so that no other certificate can take its address while this lives.
struct Encoding {
  explicit Encoding(X509* c) : cert(c) {}
  ~Encoding() { X509_free(cert); }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;
  X509* const cert;
  std::vector<uint8_t> der;
};

// A CertContext with the encoding its bytes point into.
struct OwnedCertContext : CertContext {
  std::shared_ptr<const Encoding> encoding;
};

// The encoding of `cert`, which the caller holds a reference to. The last one made on
// this thread is kept: requests over one kept connection see one certificate object, and
// its bytes never change, so it is encoded once per connection rather than per request.
// A new connection brings a new object and is encoded afresh; the comparison of the
// bytes with a pin is the caller's and runs every time.
std::shared_ptr<const Encoding> EncodingOf(X509* cert) {
  thread_local std::shared_ptr<const Encoding> last;
  if (last && last->cert == cert) return last;
  X509_up_ref(cert);
  auto made = std::make_shared<Encoding>(cert);
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);  // one encoding, into memory OpenSSL allocates
  if (n > 0) made->der.assign(der, der + n);
  OPENSSL_free(der);
  last = made;
  return made;
}

// OpenSSL's verification with the errors of an unknown or untrusted issuer forgiven. The
// chain is still checked for validity dates and signatures; curl checks the host name.
int VerifyIgnoringIssuer(int preverify_ok, X509_STORE_CTX* ctx) {
  if (preverify_ok) return 1;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // Cleared so that the handshake's final verdict is not this error.
      X509_STORE_CTX_set_error(ctx, X509_V_OK);
      return 1;
    default:
      return 0;
  }
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(ssl_ctx), SSL_VERIFY_PEER, &VerifyIgnoringIssuer);
  return CURLE_OK;
}

}  // namespace

void SetIssuerCheck(CURL* easy, bool forgive) {
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION,
                   forgive ? &OnSslContext : static_cast<curl_ssl_ctx_callback>(nullptr));
  // The TLS options take part in choosing a kept connection for reuse: this bit (which the
  // OpenSSL back end does not act on) keeps connections verified this way apart from the
  // ones that had the full check.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS,
                   forgive ? static_cast<long>(CURLSSLOPT_NO_REVOKE) : 0L);
}

const CertContext* PeerCertificate(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    SetLastError(kErrorIncorrectHandleState);
    return nullptr;
  }
  X509* cert = SSL_get0_peer_certificate(static_cast<SSL*>(info->internals));
  if (cert == nullptr) {
    SetLastError(kErrorIncorrectHandleState);
    return nullptr;
  }
  auto* out = new OwnedCertContext;
  out->encoding = EncodingOf(cert);
  const std::vector<uint8_t>& der = out->encoding->der;
  out->encoded = der.empty() ? nullptr : der.data();
  out->encoded_size = static_cast<uint32_t>(der.size());
  return out;
}

}  // namespace internal

void CertFreeCertificateContext(const CertContext* context) {
  delete static_cast<const internal::OwnedCertContext*>(context);
}

}  // namespace quor::winhttp
