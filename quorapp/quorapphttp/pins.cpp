/*
 * Turns the PEM text of the pins table into the parsed certificates that TLS checks compare or
 * trust. buildPinnedHosts copies the table in force while holding its lock, then parses the rows
 * outside it and stops at the first that fails. Reading the table also sets a flag that bars later
 * replacement, so a test must put its own table in place before the first build. OpenSSL objects
 * sit in unique_ptrs whose deleters free them on early returns too.
 */
#include "quorapp/quorapphttp/pins.h"

#include "quorlib/quorlog/log.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

namespace quor::quorapphttp {
namespace {

// The table in force. `mu` guards both fields.
struct PinsTable {
  std::mutex mu;
  std::optional<std::vector<PinnedHostEntry>> replacement;
  bool read = false;  // buildPinnedHosts has read the table
};

PinsTable& Table() {
  // Never freed, so the table stays usable while other static objects are destroyed at exit.
  static PinsTable* table = new PinsTable;
  return *table;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr MemoryBio(std::string_view text) {
  // The BIO reads the caller's bytes in place, so `text` must outlive it.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason of OpenSSL's latest error, clearing its queue.
std::string OpenSslReason() {
  // Peeked before the clear, which would drop the code; 0 means the queue was empty.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "malformed certificate";
}

Result<X509Ptr> ParseDer(BytesView der) {
  const unsigned char* p = UData(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail("x509: " + OpenSslReason());
  // d2i_X509 moves `p` past what it consumed, so a certificate with one more byte after it leaves
  // `p` short of the end.
  if (p != UData(der) + der.size()) return Fail("x509: trailing data");
  return cert;
}

Bytes ToDer(X509* cert) {
  Bytes der;
  // The call without a buffer only gives the length. The second call writes and advances the
  // pointer it gets, hence the separate `p`.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return der;
  der.resize(static_cast<size_t>(n));
  unsigned char* p = UData(der);
  i2d_X509(cert, &p);
  return der;
}

}  // namespace

void SetPinsTableForTest(std::vector<PinnedHostEntry> table) {
  PinsTable& t = Table();
  std::lock_guard lock(t.mu);
  if (t.read) {
    quorlog::Log("critical: SetPinsTableForTest: the pins are in use already");
    quorlog::CloseSink();
    std::abort();
  }
  t.replacement = std::move(table);
}

Result<pinnedCerts> parseHostCerts(std::string_view leaf_pem, std::string_view ca_pem) {
  pinnedCerts out;
  BioPtr ca_bio = MemoryBio(ca_pem);
  BioPtr pem_out(BIO_new(BIO_s_mem()));
  while (X509* raw = PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr cert(raw);
    out.CAs.push_back(ToDer(cert.get()));
    PEM_write_bio_X509(pem_out.get(), cert.get());
  }
  // The read that ends the loop leaves an error in the queue; dropped here, it can't turn up as
  // the reason of a later parse.
  ERR_clear_error();
  if (out.CAs.empty()) return Fail("AppendCertsFromPEM failed");
  char* pem_data = nullptr;
  const long pem_len = BIO_get_mem_data(pem_out.get(), &pem_data);
  // The memory belongs to `pem_out`, so the text is copied out.
  out.CAsPEM.assign(pem_data, static_cast<size_t>(pem_len));

  BioPtr leaf_bio = MemoryBio(leaf_pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Takes a block of any label: a public key block passes here and fails in ParseDer instead.
  const int found = PEM_read_bio(leaf_bio.get(), &name, &header, &data, &len);
  std::unique_ptr<char, OpenSslFree> name_owner(name);
  std::unique_ptr<char, OpenSslFree> header_owner(header);
  std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
  ERR_clear_error();
  if (found != 1) return Fail("pem.Decode failed for leafpem");
  out.Leaf.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  QUOR_TRY(ParseDer(out.Leaf));
  return out;
}

Result<PinnedHosts> buildPinnedHosts() {
  std::vector<PinnedHostEntry> table;
  {
    PinsTable& t = Table();
    std::lock_guard lock(t.mu);
    t.read = true;
    table = t.replacement ? *t.replacement : BuiltInPins();
  }
  PinnedHosts hosts;
  for (const PinnedHostEntry& entry : table) {
    auto certs = parseHostCerts(entry.leaf_pem, entry.ca_pem);
    if (!certs)
      return Failf("failure to pin host %s: %s", entry.host.c_str(), certs.error().c_str());
    // A later row for the same host replaces the earlier one.
    hosts.insert_or_assign(entry.host, std::move(*certs));
  }
  return hosts;
}

bool ParsesAsCertificate(BytesView der) { return ParseDer(der).has_value(); }

}  // namespace quor::quorapphttp
