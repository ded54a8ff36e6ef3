/*
 * SumV1 builds the labelled hash in a single buffer; Sum only checks the version in front of it.
 */
#include "quorlib/hasher/hasher.h"

#include "quorlib/hasher/sha.h"

namespace quor::hasher {

Bytes SumV1(std::string_view label, BytesView data) {
  const Sha256Digest digest = Sha256(data);
  Bytes out;
  // Two stars, the version byte and the digest follow the label: 8 + 3 + 32 = 43 bytes for
  // "key_hash".
  out.reserve(label.size() + 3 + digest.size());
  out.append(label);
  out.push_back('*');
  out.push_back('\x01');
  out.push_back('*');
  out.append(AsBytes(digest));
  return out;
}

Result<Bytes> Sum(std::string_view label, uint8_t version, BytesView data) {
  if (version != 1) return Failf("Unknown hash version %d", static_cast<int>(version));
  return SumV1(label, data);
}

}  // namespace quor::hasher
