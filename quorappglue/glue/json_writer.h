#pragma once

// The JSON writer of the RPC front. Every byte the front end receives as JSON is written
// here, never by a library's dump, in one of two modes:
// - RPC replies (WriteJSON): object keys in byte order, two blanks of indentation per
//   level, numbers through double precision in their shortest form;
// - websocket frames (WriteFrameJSON): compact, members in the order the record gives
//   them, integers exact.
// In both, strings are escaped so that the text can be embedded anywhere (<, >, &, U+2028
// and U+2029 escaped, invalid UTF-8 replaced by U+FFFD).

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::glue {

// Appends `text` as a JSON string, quotes included. Escapes '"' and '\\'; line feed,
// carriage return and tab as \n, \r and \t; other bytes below 0x20 as \u00XX (lower-case
// hex); <, > and & as \u003c, \u003e and \u0026; U+2028 and U+2029 as \u2028 and \u2029.
// Each byte that does not begin a valid UTF-8 sequence is written as U+FFFD (EF BF BD).
void AppendJSONString(std::string& out, std::string_view text);

// Appends a finite number in the shortest form that reads back to the same double. A
// number whose decimal exponent is below -4 or at least 6 is written in exponent form with
// a sign and at least two exponent digits (1.487001234567e+12, 1e-05); others in plain
// decimal form (42, 0.0001, 123456.7). Non-finite values are written as null.
void AppendJSONNumber(std::string& out, double number);

// Writes a JSON value. Objects are written with their keys in byte order; integers pass
// through double precision first (values above 2^53 are rounded). With `indent`, each
// level is indented by two blanks with a line feed after every opening brace or bracket
// and after every member or element, a colon and one blank between key and value, and no
// line feed at the end; without it, the text is compact. Empty arrays and objects are
// written as [] and {}.
std::string WriteJSON(const nlohmann::json& value, bool indent);
// Appends `value` as WriteJSON writes it, as if it stood `depth` levels deep: with
// `indent`, its inner lines are indented by 2 * (depth + 1) blanks and its closing brace
// or bracket by 2 * depth.
void AppendJSON(std::string& out, const nlohmann::json& value, bool indent, int depth);

// Writes a websocket frame: compact, the members of each object in the order they were
// added, integers (64-bit, signed or not) written exactly, other numbers, strings, empty
// arrays and objects as WriteJSON writes them.
std::string WriteFrameJSON(const nlohmann::ordered_json& value);

// True when `text` is a JSON object in a form that WriteJSON (compact) writes back byte for
// byte after parsing it, simple enough to tell without parsing: no blanks, members in
// strictly rising byte order of their keys, every key and value a string of bytes that a
// JSON string holds as they are (printable ASCII but '"', '\\', <, > and &). False says
// only that the text must be parsed to know. A non-empty `absent_key` must also not be the
// key of a member.
bool IsPlainCompactObject(std::string_view text, std::string_view absent_key = {});

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool IsValidUTF8(std::string_view text);
// `text` with each byte that does not begin a well-formed UTF-8 sequence replaced by
// U+FFFD; a valid text comes back unchanged.
std::string ToValidUTF8(std::string_view text);
// Appends ToValidUTF8(text) to `out`.
void AppendValidUTF8(std::string& out, std::string_view text);
// The size of ToValidUTF8(text), counted without building it: each byte replaced adds two
// bytes to the size of `text`.
size_t ValidUTF8Size(std::string_view text);

}  // namespace quor::glue
