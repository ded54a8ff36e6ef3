#pragma once

// What a method of the RPC endpoint answers. Apart from method_table.h so that the
// endpoint's headers can name it without the JSON library.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <variant>

namespace quor::glue {

// The depth at which a method's result stands in its reply: one level inside the reply
// object.
inline constexpr int kResultDepth = 1;

// A method's result already written by the method straight from its records, without a
// JSON value in between: exactly what AppendJSON (indented) writes for the equivalent JSON
// value standing kResultDepth levels deep.
struct WrittenResult {
  std::string text;
};

// A JSON value, or a result written by the method's own writer.
using MethodValue = std::variant<nlohmann::json, WrittenResult>;

}  // namespace quor::glue
