/*
 * Converts JSON parameter values into the C++ fields of argument records. A call enters through
 * DecodeRecord, whose field table leads to one DecodeValue overload per field; lists, maps and
 * nested records call DecodeValue again for their parts, with a longer path. Numbers pass through
 * NumberBits, which yields 64 raw bits that the caller then narrows. Converters return nothing: a
 * failure is added to the shared DecodeErrors and decoding goes on, so Finish must run last to
 * turn the collected lines into one result.
 */
#include "quorappglue/glue/arg_decoder.h"

#include "quorlib/util/strconv.h"

#include <algorithm>
#include <cmath>

namespace quor::glue {
namespace {

// 2^64 is a power of two, so a double holds it exactly; a rounded modulus would shift the reduced
// values.
constexpr double kTwo64 = 18446744073709551616.0;

// The low 64 bits of the integer part of `d`, two's complement for a negative number. The
// value is reduced modulo 2^64 (exactly: fmod is exact) before it is converted, so that no
// value outside the range of the target type ever reaches a cast. Not-a-number and
// infinities give 0.
uint64_t LowBits(double d) {
  // Must come before the fmod: an infinity would turn into not-a-number there, and casting that to
  // an integer is undefined.
  if (!std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  // The sign is taken off first because a negative double of -1 or below may not be cast to an
  // unsigned type; it is put back on the last line.
  const double magnitude = std::fmod(std::fabs(t), kTwo64);  // in [0, 2^64)
  const uint64_t u = static_cast<uint64_t>(magnitude);
  // Unsigned subtraction wraps: -1.9 truncates to -1, its magnitude is 1, and 0 - 1 gives 2^64 -
  // 1, which reads as -1 in an int64_t.
  return t < 0 ? 0 - u : u;
}

// The low 64 bits of a JSON number, or nullopt when `v` is not a number.
std::optional<uint64_t> NumberBits(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_float()) return LowBits(v.get<double>());
  return std::nullopt;
}

// `v` must be a number, as get<double>() throws on other types; DecodeUnsigned calls this only
// after NumberBits has succeeded. -0.0 is not negative here, but -0.5 is, although its integer
// part is 0.
bool IsNegative(const nlohmann::json& v) {
  // is_number_integer() is also true for unsigned values, so this test has to come first:
  // 18446744073709551615 read as int64_t would be -1.
  if (v.is_number_unsigned()) return false;
  if (v.is_number_integer()) return v.get<int64_t>() < 0;
  return v.get<double>() < 0;
}

void AddUnconvertible(const nlohmann::json& v, const std::string& path, const char* type,
                      DecodeErrors& errors) {
  errors.Add(Sprintf("'%s' expected type '%s', got unconvertible type '%s'", path.c_str(), type,
                     JSONTypeName(v)));
}

template <class T>
void DecodeSigned(const nlohmann::json& v, T& out, const std::string& path, const char* type,
                  DecodeErrors& errors) {
  std::optional<uint64_t> bits = NumberBits(v);
  // `out` is not written on failure, so it keeps the value it had.
  if (!bits) return AddUnconvertible(v, path, type, errors);
  // Conversion to a narrower or signed type keeps the low bits (modular since C++20).
  out = static_cast<T>(*bits);
}

template <class T>
void DecodeUnsigned(const nlohmann::json& v, T& out, const std::string& path, const char* type,
                    DecodeErrors& errors) {
  std::optional<uint64_t> bits = NumberBits(v);
  if (!bits) return AddUnconvertible(v, path, type, errors);
  // Checked before narrowing, since the low 32 bits of -1 would pass as 4294967295. Only the sign
  // is checked: 256 into 8 bits is no error and gives 0.
  if (IsNegative(v)) {
    errors.Add(Sprintf("cannot parse '%s', %f overflows %s", path.c_str(), v.get<double>(), type));
    return;
  }
  out = static_cast<T>(*bits);
}

}  // namespace

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // nlohmann::json keeps its keys sorted, so the first match is the first in byte order, not in
    // the order of the input: "TEXT" is chosen before "text". The pointer refers into `object` and
    // is valid only as long as that member is.
    if (util::EqualFoldASCII(it.key(), name)) return &*it;
  }
  return nullptr;
}

Result<void> DecodeErrors::Finish() {
  if (lines_.empty()) return Ok();
  // Sorting covers just the kept lines, which are the first ones added. With 150 failures the text
  // says 150 error(s), lists 100 sorted lines and ends with "... and 50 more".
  std::sort(lines_.begin(), lines_.end());
  std::string text = Sprintf("%zu error(s) decoding:\n\n", count_);
  for (size_t i = 0; i < lines_.size(); ++i) text += (i ? "\n* " : "* ") + lines_[i];
  if (count_ > lines_.size()) text += Sprintf("\n* ... and %zu more", count_ - lines_.size());
  return Fail(std::move(text));
}

const char* KindOfJSON(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "slice";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::null:
      return "invalid";
    // Signed, unsigned and floating-point numbers all land here and share one name.
    default:
      return "float64";
  }
}

const char* JSONTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    default:
      return "float64";
  }
}

void AddNotAList(const nlohmann::json& v, const std::string& path, DecodeErrors& errors) {
  errors.Add(
      Sprintf("'%s': source data must be an array or slice, got %s", path.c_str(), KindOfJSON(v)));
}

void AddNotAMap(const nlohmann::json& v, const std::string& path, DecodeErrors& errors) {
  errors.Add(Sprintf("'%s' expected a map, got '%s'", path.c_str(), KindOfJSON(v)));
}

void DecodeValue(const nlohmann::json& v, std::string& out, const std::string& path,
                 DecodeErrors& errors) {
  if (!v.is_string()) return AddUnconvertible(v, path, "string", errors);
  out = v.get<std::string>();
}

void DecodeValue(const nlohmann::json& v, int64_t& out, const std::string& path,
                 DecodeErrors& errors) {
  DecodeSigned(v, out, path, "int64", errors);
}

void DecodeValue(const nlohmann::json& v, int32_t& out, const std::string& path,
                 DecodeErrors& errors) {
  DecodeSigned(v, out, path, "int32", errors);
}

void DecodeValue(const nlohmann::json& v, uint32_t& out, const std::string& path,
                 DecodeErrors& errors) {
  DecodeUnsigned(v, out, path, "uint32", errors);
}

// Serves the elements of a ByteList. There is no FieldTypeName<uint8_t>, so a field table cannot
// name a field of this type directly.
void DecodeValue(const nlohmann::json& v, uint8_t& out, const std::string& path,
                 DecodeErrors& errors) {
  DecodeUnsigned(v, out, path, "uint8", errors);
}

void DecodeValue(const nlohmann::json& v, bool& out, const std::string& path,
                 DecodeErrors& errors) {
  if (!v.is_boolean()) return AddUnconvertible(v, path, "bool", errors);
  out = v.get<bool>();
}

void DecodeValue(const nlohmann::json& v, AnyMap& out, const std::string& path,
                 DecodeErrors& errors) {
  if (!v.is_object()) return AddNotAMap(v, path, errors);
  out = v;
}

void DecodeValue(const nlohmann::json& v, ByteList& out, const std::string& path,
                 DecodeErrors& errors) {
  if (!v.is_array()) return AddNotAList(v, path, errors);
  // Filled with zeros up front so that a null or failed element leaves 0 in its place and the
  // later bytes keep their index.
  out.bytes.assign(v.size(), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    uint8_t byte = 0;
    DecodeValue(v[i], byte, path + "[" + std::to_string(i) + "]", errors);
    out.bytes[i] = static_cast<char>(byte);
  }
}

void DecodeValue(const nlohmann::json& v, std::map<std::string, std::string>& out,
                 const std::string& path, DecodeErrors& errors) {
  if (!v.is_object()) return AddNotAMap(v, path, errors);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The key is inserted before the null test, so {"k": null} gives an entry "k" with empty text
    // instead of no entry.
    std::string& value = out[it.key()];
    if (it->is_null()) continue;
    DecodeValue(*it, value, path + "[" + it.key() + "]", errors);
  }
}

}  // namespace quor::glue
