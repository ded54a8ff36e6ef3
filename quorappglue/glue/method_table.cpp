#include "quorappglue/glue/method_table.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

void MethodTable::Add(std::string name, RunnerFactory make) {
  methods_.insert_or_assign(std::move(name), std::move(make));
}

const RunnerFactory* MethodTable::Find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

Result<void> DecodeParams(const nlohmann::json& params, runner& record) {
  using value_t = nlohmann::json::value_t;
  switch (params.type()) {
    case value_t::null:
      return Ok();
    case value_t::object:
      return record.DecodeFields(params);
    case value_t::array:
      return Failf("'%s' expected a map, got '%s'", "", "slice");
    case value_t::string:
      return Failf("'%s' expected a map, got '%s'", "", "string");
    case value_t::boolean:
      return Failf("'%s' expected a map, got '%s'", "", "bool");
    default:
      return Failf("'%s' expected a map, got '%s'", "", "float64");
  }
}

}  // namespace quor::glue
