#pragma once

// The reading of a POST "/rpc" body in two passes, so that what a request costs in memory
// stays within a small multiple of its body and nothing of a method's arguments is
// decoded before the token has been checked.
//
// Before either, the token is found the light way (ScanRPCToken): a look at each byte of
// the body whatever it holds, so that a body without the right token costs about what a
// long text of its size costs, whatever its shape.
//
// The first pass (ScanRPCRequest) checks that the body is one JSON value, accepting exactly
// what the JSON library's decoder accepts, and keeps only the places of the top-level
// "token" and "method" texts and the shape of "params" with the place of its first
// element; nothing is copied or decoded. The second pass (DecodeParamElement) decodes that element,
// and only for a method whose record has fields to fill, each text into a string of its
// exact size: a request costs about its body once more at most. A member that occurs more
// than once counts with its last occurrence, as a decoded object would keep.
//
// The body may hold bytes that are not UTF-8. Both passes read it as the decoder reads the
// body repaired (ToValidUTF8: each such byte as U+FFFD), without repairing it: outside
// texts such a byte is refused, as its replacement would be; DecodeText keeps them as they
// came, for the caller to compare or repair; the texts of the parameter object are decoded
// repaired, what the repair adds counted before it is made.

#include "quorlib/quorerr/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace quor::glue {

// The kind of a JSON value in the words of the envelope's errors: "map" for an object,
// "slice" for an array, "string", "float64" for a number, "bool", "invalid" for null.
using JSONKind = std::string_view;

// A text of the body: its bytes between the quotes, from `begin` to `end`, and whether they
// hold backslash escapes.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
  bool escaped = false;

  size_t size() const { return end - begin; }
};

// A value of the body, as the scan passes it: its kind, and its bytes from `begin` to `end`
// (a text with its quotes, a container whole).
struct ValueSpan {
  JSONKind kind;
  size_t begin = 0;
  size_t end = 0;
  bool escaped = false;  // a text with backslash escapes

  // For a text: its bytes between the quotes.
  TextSpan text() const { return TextSpan{begin + 1, end - 1, escaped}; }
};

struct RPCRequestScan {
  // The body is the JSON literal null rather than an object.
  bool is_null = false;
  // The "token" and "method" members, when they are strings: where their texts stand in
  // the body. They are not copied: read before the token has been checked, a text may be
  // most of the body.
  std::optional<TextSpan> token;
  std::optional<TextSpan> method;
  // The "params" member: absent (nullopt), or its kind; for an array, its length and the
  // kind and place in the body of its first element.
  std::optional<JSONKind> params_kind;
  size_t params_length = 0;
  JSONKind first_param_kind = "invalid";
  size_t element_begin = 0;
  size_t element_end = 0;
};

// Reads `body` once. nullopt when it is not one JSON value (trailing bytes included) or is
// neither an object nor null, and when `stop` has been requested before the end (it is
// looked at after each MiB read: a smaller body is read whole). Neither converts nor builds anything, so that its cost is
// a few operations a byte whatever the body holds; its memory is a bit for each level of
// nesting.
std::optional<RPCRequestScan> ScanRPCRequest(std::string_view body, std::stop_token stop = {});

// What the light reading of a body finds: the last top-level "token" member, when it is a
// text.
struct RPCTokenScan {
  std::optional<TextSpan> token;
};

// Reads `body` for its "token" member only, the light way: the top level of the object as
// ScanRPCRequest reads it, the values of its members that are containers by their brackets
// and texts alone, at the cost of a look at each byte whatever they hold (a text costs
// the same). nullopt when `body` is certainly not JSON, so that ScanRPCRequest would refuse
// it too (a byte outside texts that JSON never has there, brackets that do not match, a
// value that is neither an object nor null, anything after it), and when `stop` has been
// requested before the end (looked at after each MiB read). Otherwise, a body that
// ScanRPCRequest accepts has the token it finds there; others may pass.
std::optional<RPCTokenScan> ScanRPCToken(std::string_view body, std::stop_token stop = {});

// Reads `body` once, as ScanRPCRequest does, and hands each member of its value, when that
// is an object, to `member` in the order of the body, repeated names included: its key,
// and its value passed whole. The kind of the value; nullopt when `body` is not one JSON
// value.
std::optional<JSONKind> ScanMembers(
    std::string_view body, const std::function<void(const TextSpan&, const ValueSpan&)>& member);

// The text of the "token" member at the very start of `prefix`, the first bytes of a body:
// when, after a byte order mark and blanks as a body may begin with, `prefix` opens an
// object whose first member is named "token" as it stands (no escapes in its name) and
// holds a text whose closing quote `prefix` holds. Its escapes are checked, not decoded.
// Whatever comes after does not count.
std::optional<TextSpan> LeadingToken(std::string_view prefix);

// The text of `body` at `text` (a TextSpan of its scan), escapes decoded; bytes that are
// not UTF-8 are kept as they came.
std::string DecodeText(std::string_view body, const TextSpan& text);

// The most bytes a text takes in a body for each byte it decodes to: an escape such as
// \u0041 stands for one byte in six.
inline constexpr size_t kMostTextBytesPerByte = 6;

// What the values decoded from a parameter object may take in memory beyond the object's
// own size in the body. Bodies that need more (many small values: a decoded value takes
// tens of bytes however short its text) are refused before they are decoded whole, so that
// a call costs a small multiple of its body at most, whatever its shape.
inline constexpr size_t kParamSlackBytes = 8 * 1024 * 1024;

// What repairing the texts of a parameter object (bytes that are not UTF-8 replaced, each
// by three) may add to them: a sixteenth of the object's size in the body, or this much
// when that is more. The front end sends UTF-8; bodies that need more are refused before
// they are repaired, so that the repair keeps a call within its multiple of the body
// (a method may copy its texts once more).
inline constexpr size_t kRepairSlackBytes = 64 * 1024;

// Decodes the first element of the "params" array that `scan` describes, typed as the JSON
// library types values, its texts and keys repaired as ToValidUTF8 repairs them. Fails
// when `body` is not the body scanned, and with "Arguments too large: ..." when the values
// would take more than the element's size in the body plus kParamSlackBytes (as estimated
// from the JSON library's layout, texts at their repaired size), or when repairing them
// would add more than kRepairSlackBytes allows, before they are built.
Result<nlohmann::json> DecodeParamElement(std::string_view body, const RPCRequestScan& scan);

}  // namespace quor::glue
