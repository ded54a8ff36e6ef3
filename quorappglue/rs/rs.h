#pragma once

// A thin wrapper around libfec's Reed-Solomon codec over GF(2^m), m <= 8: systematic
// encoding of one block and error correction of a received block.
//
// An encoder only reads its codec's tables, so one instance may serve any number of
// threads at once for Encode and Decode; Close (and destruction) must not overlap them.

#include <span>

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

namespace quor::rs {

class rsEncoder {
 public:
  ~rsEncoder() { Close(); }
  rsEncoder(rsEncoder&& other) noexcept;
  rsEncoder& operator=(rsEncoder&& other) noexcept;
  rsEncoder(const rsEncoder&) = delete;
  rsEncoder& operator=(const rsEncoder&) = delete;

  // Data bytes per block: 2^(symbol size) - shortening - roots - 1.
  int dataSize() const { return data_size_; }
  // Parity bytes per block: the number of roots.
  int paritySize() const { return parity_size_; }

  // The first dataSize() bytes of `data` followed by their paritySize() parity bytes;
  // bytes beyond dataSize() are ignored. Fails when `data` is shorter than dataSize() or
  // the encoder is closed.
  Result<Bytes> Encode(BytesView data) const;

  // Corrects `block` (dataSize() + paritySize() bytes) in place, up to paritySize()/2
  // damaged bytes, and returns its first dataSize() bytes. Fails with "Decoding failed"
  // when the block cannot be corrected (it is then left unchanged), is of another length,
  // or the encoder is closed. With more damage than it can correct the codec may also
  // answer a different valid block: the nearest one it finds.
  Result<Bytes> Decode(std::span<unsigned char> block) const;

  // Releases the codec; later calls of Encode and Decode fail. Safe to call twice.
  void Close();

 private:
  friend Result<rsEncoder> NewRS(int, int, int, int, int, int);
  rsEncoder(void* codec, int data_size, int parity_size)
      : codec_(codec), data_size_(data_size), parity_size_(parity_size) {}

  void* codec_;  // owned; libfec's codec (tables and generator polynomial)
  int data_size_;
  int parity_size_;
};

// A codec with the given symbol size, field polynomial, first consecutive root, primitive
// element of the roots, number of roots and shortening. Fails with "Could not create RS
// encoder" for a negative parameter, a symbol size above 8, a first root, primitive
// element or number of roots not below 2^(symbol size), a primitive element of 0, a
// shortening not below 2^(symbol size) - 1 - roots, or a field polynomial that is not
// primitive of degree (symbol size).
Result<rsEncoder> NewRS(int symbol_size, int field_polynomial, int first_root,
                        int primitive_element, int roots, int shortening);

// NewRS(8, 0x11D, 0, 2, parity_bytes, 255 - data_bytes - parity_bytes): blocks of
// data_bytes + parity_bytes bytes.
Result<rsEncoder> NewRSSimple(int data_bytes, int parity_bytes);

}  // namespace quor::rs
