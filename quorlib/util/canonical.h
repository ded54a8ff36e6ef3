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
// A reader that holds its bytes in memory (Reader::Held) is read in place: the same records,
// errors and bytes consumed, without reading byte by byte.
Result<std::vector<Bytes>> ReadOneArray(Reader& stream);

// The in-place form of ReadOneArray over the front of `data`: true when ReadOneArray would
// read a record from a stream holding exactly `data`. `parts` then holds views of its
// parts into `data` and `size` its length in bytes; on false (ReadOneArray would fail, also
// for a record cut short) `parts` and `size` mean nothing. No error text: whoever needs one
// reads the record with ReadOneArray.
bool PeekOneArray(BytesView data, std::vector<BytesView>& parts, size_t& size);

}  // namespace quor::util
