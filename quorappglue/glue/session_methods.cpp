#include "quorappglue/glue/session_methods.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

Result<nlohmann::json> BuildNumberArgs::Run(CallContext&) { return 42; }

void AddSessionMethods(MethodTable& table) { table.Add<BuildNumberArgs>("BuildNumber"); }

}  // namespace quor::glue
