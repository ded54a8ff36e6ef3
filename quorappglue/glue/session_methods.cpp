#include "quorappglue/glue/session_methods.h"

#include <nlohmann/json.hpp>

#include "quorlib/types/build.h"

namespace quor::glue {

Result<nlohmann::json> BuildNumberArgs::Run(CallContext&) { return types::kBuildNumber; }

void AddSessionMethods(MethodTable& table) { table.Add<BuildNumberArgs>("BuildNumber"); }

}  // namespace quor::glue
