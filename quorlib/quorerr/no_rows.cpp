/*
 * Creates the single no-rows error that identity tests compare against.
 */
#include "quorlib/quorerr/no_rows.h"

namespace quor::quorerr {

const quor::Error ErrNoRows = quor::Error::New("sql: no rows in result set");

}  // namespace quor::quorerr
