#pragma once

// The certificate pins of the messaging servers, which both clients use: per host name, the
// server's leaf certificate (the native client compares it byte for byte) and the
// authority that issued it (the portable client's only trust root for that host).

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quor::quorapphttp {

// One row of the pins table: a host name compared exactly with the host of a request
// address, the PEM text of its leaf certificate and the PEM text of its CA.
struct PinnedHostEntry {
  std::string host;
  std::string leaf_pem;
  std::string ca_pem;
};

// The built-in table: the production and the staging server.
const std::vector<PinnedHostEntry>& BuiltInPins();

// Replaces the table for the rest of the process. For tests, before the first client is
// made; once buildPinnedHosts has read the table, a call ends the process.
void SetPinsTableForTest(std::vector<PinnedHostEntry> table);

// The parsed pins of one host.
struct pinnedCerts {
  // DER of every certificate of the CA text: the trust roots, and the only ones.
  std::vector<Bytes> CAs;
  // The same certificates as PEM text, for TLS libraries that take roots as text.
  std::string CAsPEM;
  // DER of the first certificate of the leaf text.
  Bytes Leaf;
};

using PinnedHosts = std::map<std::string, pinnedCerts, std::less<>>;

// Parses one host's pins. Errors: "AppendCertsFromPEM failed" when the CA text holds no
// certificate, "pem.Decode failed for leafpem" when the leaf text holds no PEM block, and
// the parser's error ("x509: ...") when that block is not one certificate.
Result<pinnedCerts> parseHostCerts(std::string_view leaf_pem, std::string_view ca_pem);

// Parses every row of the table in force. The first failure ends it with
// "failure to pin host <host>: <cause>" and no map.
Result<PinnedHosts> buildPinnedHosts();

// True when `der` is exactly one well-formed X.509 certificate.
bool ParsesAsCertificate(BytesView der);

}  // namespace quor::quorapphttp
