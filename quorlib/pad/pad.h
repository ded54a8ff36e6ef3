#pragma once

// Block padding of plaintexts before encryption: message bodies, sealed-box plaintexts and
// the channel-name record are padded to whole 32-byte blocks so their ciphertext lengths
// say less about their contents.
//
// A padded plaintext is the plaintext followed by n bytes that each hold the value n, where
// n = 32 - (length mod 32): between 1 and 32 bytes, so a plaintext whose length is already a
// multiple of 32 gains a whole block of 32 bytes of value 32.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstddef>

namespace quor::pad {

// The padding block size.
inline constexpr size_t kBlockSize = 32;

// Returns a new buffer holding `plaintext` followed by its padding; the input is not changed.
// Fails with "invalid plaintext size: 0" for an empty plaintext.
Result<Bytes> PadPlaintext(BytesView plaintext);

// Returns `padded` without the number of trailing bytes named by its last byte, as a view
// into `padded` (the caller keeps it alive). Only the last byte is examined; the other
// padding bytes are not checked. A last byte of 0 removes nothing.
// Errors: "invalid plaintext size: 0" for empty input, and
// "invalid plaintext size: expecting more than %d found %d" (last byte's value, length)
// when the last byte's value is not smaller than the length.
Result<BytesView> UnpadPlaintext(BytesView padded);

}  // namespace quor::pad
