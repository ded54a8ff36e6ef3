/*
 * Parses JSON text and stores its members through pointers that callers have bound to field names.
 * DecodeText parses and passes the value to Decode, which looks up a field for each member and
 * hands the pair to DecodeField for the type check and the store. ForEachArrayElementText does the
 * parsing for arrays and leaves each element to a callback. Exceptions from the parser end here as
 * error results, and the two text helpers word the messages.
 */
#include "quorlib/types/json_record.h"

#include "quorlib/util/idtext.h"
#include "quorlib/util/strconv.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>

namespace quor::types {
// Binding stores just the name and the pointer; nothing is written to the target before a decode.
// The wrapper type chosen here, not the pointer type, selects the branch in DecodeField, which
// matters if Bytes and std::string are the same type.
JSONRecord& JSONRecord::Text(std::string name, std::string* out) {
  fields_.push_back({std::move(name), TextOut{out}});
  return *this;
}
JSONRecord& JSONRecord::Base64(std::string name, Bytes* out) {
  fields_.push_back({std::move(name), Base64Out{out}});
  return *this;
}
JSONRecord& JSONRecord::Uint64(std::string name, uint64_t* out) {
  fields_.push_back({std::move(name), Uint64Out{out}});
  return *this;
}
JSONRecord& JSONRecord::Int64(std::string name, int64_t* out) {
  fields_.push_back({std::move(name), Int64Out{out}});
  return *this;
}
JSONRecord& JSONRecord::Double(std::string name, double* out) {
  fields_.push_back({std::move(name), DoubleOut{out}});
  return *this;
}
JSONRecord& JSONRecord::Bool(std::string name, bool* out) {
  fields_.push_back({std::move(name), BoolOut{out}});
  return *this;
}

// The result points into fields_, so binding another field may invalidate it. If two fields carry
// the same name, the one bound first is found.
const JSONRecord::Field* JSONRecord::FindField(std::string_view key) const {
  // An exact match first, so that a record may hold fields differing only in case.
  for (const Field& f : fields_) {
    if (f.name == key) return &f;
  }
  for (const Field& f : fields_) {
    // Reached only when no name matches exactly. With fields "a" and "A" bound, key "A" finds the
    // second, which this loop alone would miss.
    if (util::EqualFoldASCII(f.name, key)) return &f;
  }
  return nullptr;
}

// Every branch checks or decodes before it stores, so a failing member leaves its own field
// untouched.
Result<void> JSONRecord::DecodeField(const Field& field, const nlohmann::json& v) const {
  // Null is accepted before any type check, whatever the kind of the field.
  if (v.is_null()) return Ok();
  auto mismatch = [&](const char* field_type) {
    // The bound field name is reported, not the key as written: {"text":1} against field "Text"
    // names "Text".
    return Failf("cannot unmarshal %s into field %s.%s of type %s",
                 std::string(JSONKindName(v)).c_str(), type_name_.c_str(), field.name.c_str(),
                 field_type);
  };
  return std::visit(
      [&](const auto& out) -> Result<void> {
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, TextOut>) {
          if (!v.is_string()) return mismatch("string");
          *out.out = v.get_ref<const std::string&>();
        } else if constexpr (std::is_same_v<T, Base64Out>) {
          if (!v.is_string()) return mismatch("bytes");
          // Decoded into a temporary, so a bad text cannot leave half of its bytes in the field.
          auto bytes = util::FromBase64Std(v.get_ref<const std::string&>());
          if (!bytes) {
            // Puts the record and field in front of the decoder's own message.
            return Fail(bytes.error().WithText(Sprintf("illegal base64 data in field %s.%s: %s",
                                                       type_name_.c_str(), field.name.c_str(),
                                                       bytes.error().c_str())));
          }
          *out.out = std::move(*bytes);
        } else if constexpr (std::is_same_v<T, Uint64Out>) {
          // The parser stores non-negative integers as unsigned, so this test takes the full range
          // up to 18446744073709551615. The signed branch serves values held as signed, and -1
          // fails there. Numbers written with a fraction, such as 1.5, are floats and match
          // neither.
          if (v.is_number_unsigned()) {
            *out.out = v.get<uint64_t>();
          } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
            *out.out = static_cast<uint64_t>(v.get<int64_t>());
          } else {
            return mismatch("uint64");
          }
        } else if constexpr (std::is_same_v<T, Int64Out>) {
          // is_number_integer() is also true for unsigned values, so they must be handled first,
          // with their own range check.
          if (v.is_number_unsigned()) {
            // 9223372036854775808 is one above the int64 maximum; without this test the cast would
            // turn it negative.
            if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
              return mismatch("int64");
            }
            *out.out = static_cast<int64_t>(v.get<uint64_t>());
          } else if (v.is_number_integer()) {
            *out.out = v.get<int64_t>();
          } else {
            return mismatch("int64");
          }
        } else if constexpr (std::is_same_v<T, DoubleOut>) {
          // Integers are accepted as well; those beyond 2^53 may be rounded in the conversion.
          if (!v.is_number()) return mismatch("double");
          *out.out = v.get<double>();
        } else if constexpr (std::is_same_v<T, BoolOut>) {
          if (!v.is_boolean()) return mismatch("bool");
          *out.out = v.get<bool>();
        }
        return Ok();
      },
      field.out);
}

Result<void> JSONRecord::Decode(const nlohmann::json& value) const {
  if (value.is_null()) return Ok();
  if (!value.is_object()) {
    return Failf("cannot unmarshal %s into value of type %s",
                 std::string(JSONKindName(value)).c_str(), type_name_.c_str());
  }
  // nlohmann's object keeps its members in ascending key order.
  for (const auto& [key, member] : value.items()) {
    const Field* field = FindField(key);
    // A member without a field is skipped unseen, so its type cannot fail the read.
    if (field == nullptr) continue;
    QUOR_TRY(DecodeField(*field, member));
  }
  return Ok();
}

Result<void> JSONRecord::DecodeText(std::string_view text) const {
  nlohmann::json value;
  try {
    // The parser rejects empty text and anything after the value, so a failed parse changes no
    // field.
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONExceptionText(e));
  }
  return Decode(value);
}

Result<void> ForEachArrayElementText(
    std::string_view text, std::string_view array_type,
    const std::function<Result<void>(const nlohmann::json&)>& each) {
  nlohmann::json value;
  try {
    // The whole text is parsed before the first call, so a syntax error near the end means `each`
    // is never called.
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONExceptionText(e));
  }
  if (value.is_null()) return Ok();
  if (!value.is_array()) {
    return Failf("cannot unmarshal %s into value of type %s",
                 std::string(JSONKindName(value)).c_str(), std::string(array_type).c_str());
  }
  // Stops at the first failing element; calls already made are not undone. The elements live in
  // the local `value`, so a callback must copy what it wants to keep.
  for (const auto& element : value) QUOR_TRY(each(element));
  return Ok();
}

std::string JSONExceptionText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The three number types share one name, so -1 and 1.5 are both reported as "number". The views
// refer to string literals and stay valid after `value` is gone.
std::string_view JSONKindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace quor::types
