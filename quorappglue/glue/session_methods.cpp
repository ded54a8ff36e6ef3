#include "quorappglue/glue/session_methods.h"

namespace quor::glue {

Result<std::string> BuildNumberArgs::Run() { return std::string("42"); }

void AddSessionMethods(MethodTable& table) { table.Add<BuildNumberArgs>("BuildNumber"); }

}  // namespace quor::glue
