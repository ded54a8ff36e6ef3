/*
 * Passes a method's settings reads and writes straight on to the process's config functions,
 * keeping no state itself.
 */
#include "quorappglue/glue/call_context.h"

#include "quorlib/config/config.h"

namespace quor::glue {

void ConfigRegistry::Set(std::string_view key, std::string_view value) {
  config::Set(key, "", value);
}

std::optional<std::string> ConfigRegistry::Get(std::string_view key) const {
  return config::Get(key);
}

}  // namespace quor::glue
