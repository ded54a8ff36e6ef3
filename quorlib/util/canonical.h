#pragma once

// The canonical array encoding: a list of byte strings written as each part's decimal
// length and a NUL, one further NUL, then the parts separated by single NULs (the empty
// list is the single byte 00). Everything the system hashes, signs or sends is written in
// it, and both readers accept only bytes that re-encode to exactly themselves.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/reader.h"

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace quor::util {

// The canonical array of `parts`. Never fails.
Bytes JoinStringToBeSigned(std::span<const BytesView> parts);
Bytes JoinStringToBeSigned(std::initializer_list<BytesView> parts);
Bytes JoinStringToBeSigned(const std::vector<Bytes>& parts);

// Parses one canonical array held whole in memory. The parts are views into `data`: the
// caller keeps `data` alive and unchanged while using them. Input without a double NUL is
// the empty list. Errors: the number parser's error for a length that is not a decimal
// number, "invalid length %d", "invalid final position %d", "split error".
Result<std::vector<BytesView>> SplitStringToBeSigned(BytesView data);

// Reads exactly one canonical array from `stream` and not one byte more. The parts are
// fresh buffers. At the end of the stream before any byte, the error is EndOfStream
// itself; otherwise "ReadByte failed: %s", "Atoi failed: %s", "Bad length: %v",
// "ReadFull failed: %s", "ReadFull 1byte failed: %s" or "Reserialization error". A record
// must hold at least one part. A failed read leaves the stream after the bytes consumed.
Result<std::vector<Bytes>> ReadOneArray(Reader& stream);

}  // namespace quor::util
