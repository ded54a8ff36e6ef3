#pragma once

// The one decoder of argument records: a record lists its fields once, as a table of field
// descriptors (name, kind, member), and every record is filled from its parameter object by
// the same code.
//
//   struct OrgAddMemberArgs {
//     int64_t SessionID = 0;
//     std::string OrgID;
//     static auto Fields() {
//       using S = OrgAddMemberArgs;
//       return std::array{Field<&S::SessionID>("SessionID"), Field<&S::OrgID>("OrgID")};
//     }
//   };
//
// Rules, for each field in table order: the member whose key equals the field name, else
// the first member whose key equals it without regard to ASCII case (FindMember). An absent
// or null member leaves the field at its zero value; members that match no field are
// ignored. A value is converted by the field's kind:
// - text: a JSON string only;
// - signed integers (32 and 64 bits): a number, its fraction dropped toward zero, the low
//   bits of the field's width kept (2^40 into a 32-bit field keeps the low 32 bits);
// - unsigned integers (32 bits, and the bytes of a byte list, 8 bits): likewise, but a
//   negative number fails with "cannot parse '<field>', <number with six decimals>
//   overflows <type>";
// - true/false: JSON true or false only;
// - list: an array, each element converted under the name "<field>[<index>]"; anything
//   else fails with "'<field>': source data must be an array or slice, got <kind>"; a list
//   held in an optional stays absent (nullopt) for an absent or null member;
// - map of text to text: an object, each value converted under "<field>[<key>]"; a map to
//   any JSON value (AnyMap) takes the object as it is and becomes present even when empty;
//   anything else fails with "'<field>' expected a map, got '<kind>'";
// - nested record (a type with its own Fields() and kTypeName): an object, decoded by
//   these rules with the field names prefixed by "<field>.".
// A value of another JSON type fails with "'<field>' expected type '<type>', got
// unconvertible type '<value type>'". Every field is tried; the failures are collected and
// reported as one error, "<n> error(s) decoding:\n\n* <line>\n* <line>", lines sorted in
// byte order (at most kMaxDecodeErrorLines of them).
//
// Numbers are brought into range before any conversion from floating point (no value,
// however large, reaches an undefined cast).

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quor::glue {

// The member for field `name` of a JSON object: the exact key, else the first key equal
// to it without regard to ASCII case; nullptr when there is none (a null member is
// returned as it is). `object` must be an object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

// A map of text to any JSON value whose presence counts: nullopt when the member was
// absent or null, else the object (possibly empty).
using AnyMap = std::optional<nlohmann::json>;

// A list of bytes given as a JSON array of numbers.
struct ByteList {
  Bytes bytes;
};

// The error lines kept of one record's failures: a list of millions of wrong values must
// not make millions of lines. Beyond them the failures are only counted, and the error
// ends with the line "* ... and <n> more".
inline constexpr size_t kMaxDecodeErrorLines = 100;

// The failures collected while decoding one record.
class DecodeErrors {
 public:
  void Add(std::string line) {
    if (lines_.size() < kMaxDecodeErrorLines) lines_.push_back(std::move(line));
    ++count_;
  }
  // Success when nothing failed, else the one error described above.
  Result<void> Finish();

 private:
  std::vector<std::string> lines_;
  size_t count_ = 0;
};

// The names of a JSON value's kind and type in decoding errors.
// Kind: "string", "float64", "bool", "slice", "map", "invalid" (null).
const char* KindOfJSON(const nlohmann::json& value);
// Type: "string", "float64", "bool", "[]interface {}", "map[string]interface {}".
const char* JSONTypeName(const nlohmann::json& value);

// The field converters, by the field's type.
void DecodeValue(const nlohmann::json& v, std::string& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, int64_t& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, int32_t& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, uint32_t& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, uint8_t& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, bool& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, AnyMap& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, ByteList& out, const std::string& path,
                 DecodeErrors& errors);
void DecodeValue(const nlohmann::json& v, std::map<std::string, std::string>& out,
                 const std::string& path, DecodeErrors& errors);

// "'<path>': source data must be an array or slice, got <kind>", for a list field.
void AddNotAList(const nlohmann::json& v, const std::string& path, DecodeErrors& errors);
// "'<path>' expected a map, got '<kind>'", for a map or nested record field.
void AddNotAMap(const nlohmann::json& v, const std::string& path, DecodeErrors& errors);

template <class R>
concept NestedRecord = requires { R::Fields(); R::kTypeName; };

// The fields of `record` from the members of `object` (an object); `prefix` precedes each
// field name in error lines.
template <class R>
void DecodeFieldsOf(const nlohmann::json& object, R& record, const std::string& prefix,
                    DecodeErrors& errors);

template <class T>
void DecodeValue(const nlohmann::json& v, std::vector<T>& out, const std::string& path,
                 DecodeErrors& errors) {
  if (!v.is_array()) return AddNotAList(v, path, errors);
  out.assign(v.size(), T{});
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    DecodeValue(v[i], out[i], path + "[" + std::to_string(i) + "]", errors);
  }
}

// A list whose absence counts: an absent or null member leaves it nullopt, any other
// value is decoded as a list (an empty array gives an empty list).
template <class T>
void DecodeValue(const nlohmann::json& v, std::optional<std::vector<T>>& out,
                 const std::string& path, DecodeErrors& errors) {
  DecodeValue(v, out.emplace(), path, errors);
}

template <NestedRecord T>
void DecodeValue(const nlohmann::json& v, T& out, const std::string& path, DecodeErrors& errors) {
  if (!v.is_object()) return AddNotAMap(v, path, errors);
  DecodeFieldsOf(v, out, path + ".", errors);
}

// The name of a field type in the record tables ("string", "int64", "[]string", ...).
template <class T>
struct FieldTypeName;
template <>
struct FieldTypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct FieldTypeName<int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct FieldTypeName<int32_t> {
  static std::string Get() { return "int32"; }
};
template <>
struct FieldTypeName<uint32_t> {
  static std::string Get() { return "uint32"; }
};
template <>
struct FieldTypeName<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct FieldTypeName<AnyMap> {
  static std::string Get() { return "map[string]interface {}"; }
};
template <>
struct FieldTypeName<ByteList> {
  static std::string Get() { return "[]uint8"; }
};
template <>
struct FieldTypeName<std::map<std::string, std::string>> {
  static std::string Get() { return "map[string]string"; }
};
template <class T>
struct FieldTypeName<std::vector<T>> {
  static std::string Get() { return "[]" + FieldTypeName<T>::Get(); }
};
template <class T>
struct FieldTypeName<std::optional<std::vector<T>>> {
  static std::string Get() { return FieldTypeName<std::vector<T>>::Get(); }
};
template <NestedRecord T>
struct FieldTypeName<T> {
  static std::string Get() { return std::string(T::kTypeName); }
};

// One entry of a record's field table.
template <class R>
struct FieldDesc {
  std::string_view name;
  std::string (*type_name)();
  void (*decode)(R& record, const nlohmann::json& value, const std::string& path,
                 DecodeErrors& errors);
};

template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
  using Type = T;
};

// The descriptor of the field `Member` (a pointer to a data member) under the JSON name
// `name`.
template <auto Member>
constexpr FieldDesc<typename MemberOf<decltype(Member)>::Record> Field(std::string_view name) {
  using R = typename MemberOf<decltype(Member)>::Record;
  using T = typename MemberOf<decltype(Member)>::Type;
  return {name, &FieldTypeName<T>::Get,
          [](R& record, const nlohmann::json& value, const std::string& path,
             DecodeErrors& errors) { DecodeValue(value, record.*Member, path, errors); }};
}

template <class R>
void DecodeFieldsOf(const nlohmann::json& object, R& record, const std::string& prefix,
                    DecodeErrors& errors) {
  for (const auto& field : R::Fields()) {
    const nlohmann::json* value = FindMember(object, field.name);
    if (value == nullptr || value->is_null()) continue;
    field.decode(record, *value, prefix + std::string(field.name), errors);
  }
}

// A record with a field table.
template <class R>
concept HasFieldTable = requires { R::Fields(); };

// Fills `record` from the parameter object `object` (an object) by its field table.
template <HasFieldTable R>
Result<void> DecodeRecord(const nlohmann::json& object, R& record) {
  DecodeErrors errors;
  DecodeFieldsOf(object, record, "", errors);
  return errors.Finish();
}

// The field table of R as (name, type name) pairs, in order; empty for a record without
// fields.
template <class R>
std::vector<std::pair<std::string, std::string>> FieldList() {
  std::vector<std::pair<std::string, std::string>> out;
  if constexpr (HasFieldTable<R>) {
    for (const auto& field : R::Fields()) out.emplace_back(field.name, field.type_name());
  }
  return out;
}

}  // namespace quor::glue
