#pragma once

// The process's method table: every method the front end can call.

#include "quorappglue/glue/method_table.h"

namespace quor::glue {

// Builds the full method table. Called once by the entry before the listener opens; the
// table is only read afterwards.
MethodTable dispatchRunners();

}  // namespace quor::glue
