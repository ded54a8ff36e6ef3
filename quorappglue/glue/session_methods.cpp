#include "quorappglue/glue/session_methods.h"

#include "quorlib/types/build.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

Result<nlohmann::json> BuildNumberArgs::Run(CallContext&) { return types::kBuildNumber; }

void AddSessionMethods(MethodTable& table) { table.Add<BuildNumberArgs>("BuildNumber"); }

}  // namespace quor::glue
