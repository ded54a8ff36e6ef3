#pragma once

// The method table of the RPC endpoint: method name to a maker of the method's argument
// record. Each method is one argument record type implementing `runner`; its fields are
// the method's parameters and its Run is the method's behaviour.
//
// The table is filled once before serving begins and only read afterwards, so lookups
// need no lock. Records are made fresh for every call and never reused.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "quorlib/quorerr/error.h"

namespace quor::glue {

// An argument record: one method call's parameters and the method itself.
class runner {
 public:
  virtual ~runner() = default;

  // Fills the record's fields from the members of the parameter object (a JSON object).
  // Members that match no field are ignored. A record without fields accepts any object.
  // Returns the decoding error of the fields, if any.
  virtual Result<void> DecodeFields(const nlohmann::json& params) { return Ok(); }

  // Runs the method on the record's fields. Returns the result as one JSON value in text
  // form, or the method's error, whose text reaches the front end as the reply's "error".
  // May block for as long as the method needs; it runs on the task of its request.
  virtual Result<std::string> Run() = 0;
};

// Makes a fresh record of one method's type, every field at its zero value.
using RunnerFactory = std::function<std::unique_ptr<runner>()>;

class MethodTable {
 public:
  // Adds a method; a second entry under the same name replaces the first. Only before
  // serving begins.
  void Add(std::string name, RunnerFactory make);

  // Adds a method whose record type R is default-constructible.
  template <class R>
  void Add(std::string name) {
    Add(std::move(name), [] { return std::unique_ptr<runner>(new R()); });
  }

  // The maker of the method with exactly this name (case counts), or nullptr.
  const RunnerFactory* Find(std::string_view name) const;

  size_t size() const { return methods_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, RunnerFactory, Hash, std::equal_to<>> methods_;
};

// Decodes the one parameter object taken out of "params" into `record`: JSON null leaves
// the record at its zero values; a value that is not an object fails with
// "'' expected a map, got '<kind>'" ("slice" for an array, "string", "float64" for a
// number, "bool"); an object is handed to record.DecodeFields.
Result<void> DecodeParams(const nlohmann::json& params, runner& record);

}  // namespace quor::glue
