#pragma once

// Reading JSON objects into records with named fields, the one way the system's JSON
// records (integration profiles, message contents, message body members) are read:
// - each member goes to the field whose name equals the member's key with ASCII letter case
//   ignored; members are taken in ascending byte order of their keys, so of two members that
//   differ only in case ("Text", "text") the later one in that order wins;
// - members without a field are ignored; fields without a member keep their value, and so
//   do fields whose member is null;
// - a member whose type does not fit its field fails the read.
//
// Callers bind their record's fields to a JSONRecord, then call Decode or DecodeText.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quor::types {

class JSONRecord {
 public:
  // `type_name` names the record in error texts.
  explicit JSONRecord(std::string type_name) : type_name_(std::move(type_name)) {}

  // Binds a field. The pointers must stay valid while the JSONRecord is used.
  // A text field takes a JSON string.
  JSONRecord& Text(std::string name, std::string* out);
  // A bytes field takes a JSON string holding standard base64 with padding.
  JSONRecord& Base64(std::string name, Bytes* out);
  // Integer fields take JSON numbers written as integers that fit the field.
  JSONRecord& Uint64(std::string name, uint64_t* out);
  JSONRecord& Int64(std::string name, int64_t* out);
  // A double field takes any JSON number.
  JSONRecord& Double(std::string name, double* out);
  JSONRecord& Bool(std::string name, bool* out);

  const std::string& TypeName() const { return type_name_; }

  // Fills the bound fields from `value`: an object, or null (which changes nothing).
  // Errors: "cannot unmarshal <kind> into value of type <type name>" when `value` is neither,
  // "cannot unmarshal <kind> into field <type name>.<field> of type <field type>" for a member
  // of the wrong type, and "illegal base64 data in field <type name>.<field>: <decoder error>".
  // The read stops at the first failing member; fields filled before it keep their new values.
  Result<void> Decode(const nlohmann::json& value) const;

  // Parses `text` as one JSON value (nothing but white space around it) and decodes it.
  // A parse failure gives the parser's message (JSONExceptionText).
  Result<void> DecodeText(std::string_view text) const;

 private:
  struct TextOut {
    std::string* out;
  };
  struct Base64Out {
    Bytes* out;
  };
  struct Uint64Out {
    uint64_t* out;
  };
  struct Int64Out {
    int64_t* out;
  };
  struct DoubleOut {
    double* out;
  };
  struct BoolOut {
    bool* out;
  };
  using Out = std::variant<TextOut, Base64Out, Uint64Out, Int64Out, DoubleOut, BoolOut>;
  struct Field {
    std::string name;
    Out out;
  };

  const Field* FindField(std::string_view key) const;
  Result<void> DecodeField(const Field& field, const nlohmann::json& value) const;

  std::string type_name_;
  std::vector<Field> fields_;
};

// Reads a JSON array of records: parses `text` as one JSON value and decodes each element
// of the array into a fresh record bound by `bind`, in order; null gives the empty list.
// Errors: the parser's message, "cannot unmarshal <kind> into value of type <array_type>"
// for a value that is neither an array nor null, and the first element's failure.
template <class T>
Result<std::vector<T>> DecodeRecordArrayText(std::string_view text, std::string_view array_type,
                                             JSONRecord (*bind)(T&));

// The message of an exception thrown by the JSON library, without the library's
// "[json.exception.<name>.<id>] " prefix.
std::string JSONExceptionText(const std::exception& e);

// The JSON kind of a value as error texts name it: "null", "bool", "number", "string",
// "array", "object" (or "value" for anything else).
std::string_view JSONKindName(const nlohmann::json& value);

// Calls `each` for every element of the JSON array in `text`, as DecodeRecordArrayText.
Result<void> ForEachArrayElementText(std::string_view text, std::string_view array_type,
                                     const std::function<Result<void>(const nlohmann::json&)>& each);

template <class T>
Result<std::vector<T>> DecodeRecordArrayText(std::string_view text, std::string_view array_type,
                                             JSONRecord (*bind)(T&)) {
  std::vector<T> out;
  QUOR_TRY(ForEachArrayElementText(text, array_type, [&](const nlohmann::json& element) -> Result<void> {
    T record{};
    QUOR_TRY(bind(record).Decode(element));
    out.push_back(std::move(record));
    return Ok();
  }));
  return out;
}

}  // namespace quor::types
