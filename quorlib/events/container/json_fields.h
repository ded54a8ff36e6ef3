#pragma once

// Typed JSON fields of a container, for values that nlohmann::json can convert (records
// with to_json/from_json). Heavy: include only where typed JSON fields are used.

#include "quorlib/events/container/container.h"
#include "quorlib/quorlog/log.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string_view>

namespace quor::container {

// Stores the JSON encoding of `value` under `name`; the encoder's error is returned and
// nothing is stored.
template <class T>
Result<void> SetJSON(Container& c, std::string_view name, const T& value) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return c.SetJSON(name, j);
}

// True when `name` is present and decodes into `target`; a decoding failure is logged as
// "Error unmarshalling JSON: %s" and gives false (target may then be partly filled).
template <class T>
bool GetJSON(const Container& c, std::string_view name, T& target) {
  nlohmann::json j;
  if (!c.GetJSON(name, j)) return false;
  try {
    j.get_to(target);
  } catch (const std::exception& e) {
    quorlog::Logf("error: Error unmarshalling JSON: %s", e.what());
    return false;
  }
  return true;
}

}  // namespace quor::container
