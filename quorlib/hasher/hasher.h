#pragma once

// The labelled, versioned hash: a readable label in front of a digest, so that a hash says
// what it is a hash of. Version 1 is
//   label bytes | "*" | 0x01 | "*" | SHA-256(data)
// 35 bytes longer than the label. The label itself is not hashed.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <string_view>

namespace quor::hasher {

// The labelled hash of `data` for `version`. Only version 1 exists; any other version fails
// with "Unknown hash version %d" and no bytes.
Result<Bytes> Sum(std::string_view label, uint8_t version, BytesView data);

// Sum for version 1, which cannot fail.
Bytes SumV1(std::string_view label, BytesView data);

}  // namespace quor::hasher
