/*
 * Pads a plaintext to whole blocks and strips the padding again, taking its length from the last
 * byte.
 */
#include "quorlib/pad/pad.h"

namespace quor::pad {

Result<Bytes> PadPlaintext(BytesView plaintext) {
  if (plaintext.empty()) return Fail("invalid plaintext size: 0");
  const size_t n = kBlockSize - plaintext.size() % kBlockSize;
  Bytes out;
  out.reserve(plaintext.size() + n);
  out.append(plaintext);
  out.append(n, static_cast<char>(n));
  return out;
}

Result<BytesView> UnpadPlaintext(BytesView padded) {
  if (padded.empty()) return Fail("invalid plaintext size: 0");
  const size_t v = static_cast<unsigned char>(padded.back());
  // Equality fails too: it would leave nothing, and PadPlaintext never pads an empty plaintext.
  if (v >= padded.size()) {
    return Failf("invalid plaintext size: expecting more than %zu found %zu", v, padded.size());
  }
  return padded.substr(0, padded.size() - v);
}

}  // namespace quor::pad
