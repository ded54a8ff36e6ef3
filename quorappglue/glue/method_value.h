#pragma once

// What a method of the RPC endpoint answers. Apart from method_table.h so that the
// endpoint's headers can name it without the JSON library.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <variant>

namespace quor::glue {

// A method's result that the reply writes straight from the method's records, without a
// JSON value in between: `write(out, depth)` appends exactly what AppendJSON (indented)
// would write for the equivalent JSON value standing `depth` levels deep.
struct WrittenResult {
  std::move_only_function<void(std::string& out, int depth) const> write;
};

// A JSON value, or a result written by the method's own writer.
using MethodValue = std::variant<nlohmann::json, WrittenResult>;

}  // namespace quor::glue
