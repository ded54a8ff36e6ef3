#pragma once

// The methods without a session number that manage sessions and configuration:
// "BuildNumber" so far; "Config", "NewSession", "EnumerateLocalAccounts" and "Close"
// join them here.

#include "quorappglue/glue/method_table.h"

namespace quor::glue {

// "BuildNumber": no parameters; the JSON number 42. No session, no other effect; works
// before "Config".
struct BuildNumberArgs {
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddSessionMethods(MethodTable& table);

}  // namespace quor::glue
