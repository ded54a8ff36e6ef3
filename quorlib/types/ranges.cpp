/*
 * Prints both byte-range structs as header text through PRId64, which matches int64_t whatever
 * type the platform uses for it.
 */
#include "quorlib/types/ranges.h"

#include "quorlib/quorerr/error.h"

#include <cinttypes>

namespace quor::types {

std::string ContentRange::String() const {
  return Sprintf("bytes %" PRId64 "-%" PRId64 "/%" PRId64, FirstBytePos, LastBytePos,
                 CompleteLength);
}

std::string Range::String() const {
  return Sprintf("bytes %" PRId64 "-%" PRId64, FirstBytePos, LastBytePos);
}

}  // namespace quor::types
