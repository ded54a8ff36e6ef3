#include "quorappglue/glue/session_methods.h"

#include "quorlib/types/build.h"

namespace quor::glue {

Result<std::string> BuildNumberArgs::Run() { return std::to_string(types::kBuildNumber); }

void AddSessionMethods(MethodTable& table) { table.Add<BuildNumberArgs>("BuildNumber"); }

}  // namespace quor::glue
