#pragma once

// The JSON-RPC envelope: takes a request object whose token has already been checked,
// finds the method, decodes its one parameter object into a fresh argument record, runs
// it and returns the reply text. Safe to call from many request tasks at once.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorappglue/glue/method_table.h"
#include "quorlib/quorerr/error.h"

namespace quor::glue {

class Envelope {
 public:
  // `table` must outlive the envelope and is only read.
  explicit Envelope(const MethodTable& table) : table_(table) {}

  // Takes the request object without its "token" member. Returns the reply text: on
  // success `{"result": <result text>, "error":""}`, on failure genError of the error.
  // Never fails as a function. Logs "METHOD: <name>" before and "DONE METHOD: <name>"
  // after a call whose "method" member is a string.
  std::string Run(const nlohmann::json& request) const;

  // Runs the method `name` with the value of "params" (nullptr when absent). Errors of
  // decoding and of the method are logged as "Error: <text>"; an unknown name is not.
  std::string dispatch(std::string_view name, const nlohmann::json* params) const;

 private:
  const MethodTable& table_;
};

// The one parameter object of "params" (nullptr when absent). Errors: "Bad length: %d"
// for an array of another length than one, "Bad type: %s" with "map", "string",
// "float64", "bool", or "invalid" for an absent or null value.
Result<const nlohmann::json*> unpackParamSlice(const nlohmann::json* params);

// The failure reply text: {"error":"<text>","result":""}, compact.
std::string genError(const Error& err);

}  // namespace quor::glue
