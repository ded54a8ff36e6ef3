#include "quorappglue/glue/dispatch_runners.h"

#include "quorappglue/glue/session_methods.h"

namespace quor::glue {

MethodTable dispatchRunners() {
  MethodTable table;
  AddSessionMethods(table);
  return table;
}

}  // namespace quor::glue
