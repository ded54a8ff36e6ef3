#pragma once

// The encodings a client must write exactly: standard base64 texts, form-encoded query
// texts, identifiers that join a hash id with its server hint. Each reader here accepts
// only the one text a correct writer produces, so that a client's sloppiness shows.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlib/util/bytes.h"

namespace quor::loopback {

// The bytes of a standard base64 text with padding, only when the text is exactly their
// encoding (no line breaks, no missing padding, no stray bits); nullopt otherwise.
std::optional<Bytes> DecodeCanonicalBase64(std::string_view text);

// Form encoding of query names and values: ASCII letters, digits and "-", "_", ".", "~"
// stay, a space becomes "+", every other byte "%" and two upper-case hex digits.
std::string FormEncode(std::string_view text);
// The inverse ("+" is a space, "%XX" of either case a byte); nullopt for a "%" not
// followed by two hex digits.
std::optional<std::string> FormDecode(std::string_view text);

using QueryList = std::vector<std::pair<std::string, std::string>>;

// The decoded name-value pairs of a query text, in order, and what is wrong with its form
// (empty when nothing): a pair without "=", a name or value that is not exactly its form
// encoding, names out of ascending byte order.
struct ParsedQuery {
  QueryList pairs;
  std::string fault;
};
ParsedQuery ParseQuery(std::string_view raw);

// Length of every hash id.
inline constexpr size_t kHashSize = 32;

// An identifier header value: the 32-byte hash and the server hint that follows it.
struct HashWithHint {
  Bytes hash;
  Bytes hint;
};
// The hash and hint of an identifier text (canonical base64 of the hash directly followed
// by its hint); nullopt when the text is not canonical base64 or holds no more than a hash.
std::optional<HashWithHint> DecodeIdentifier(std::string_view text);

}  // namespace quor::loopback
