#include "quorappglue/glue/session_methods.h"

#include "quorapp/quorapphttp/build_identifier.h"

namespace quor::glue {

Result<std::string> BuildNumberArgs::Run() { return std::to_string(quorapphttp::kBuildNumber); }

void AddSessionMethods(MethodTable& table) { table.Add<BuildNumberArgs>("BuildNumber"); }

}  // namespace quor::glue
