#pragma once

// Local account discovery: which accounts this installation holds, found from the account
// databases "account_<storage name>.sqlite" in QuorLocalDatabaseDir.

#include "quorapp/types/account_identifier.h"
#include "quorlib/quorerr/error.h"

#include <map>
#include <string>

namespace quor::quorapp {

// Identifier (user name, server host name) -> account storage name.
using LocalAccountMap = std::map<apptypes::AccountIdentifier, std::string>;

// Scans QuorLocalDatabaseDir (a key never set ends the process; an empty one fails with "no
// QuorLocalDatabaseDir specified"). Every file whose whole name is "account_", one or more
// of 0-9 a-f, ".sqlite" is opened (and brought to the current schema) in name order and
// asked which account its local-account mark names: the user name is the account's own
// "username" profile item, else its e-mail; the server is the host name of its parent
// server row. A database without a mark is skipped; of two databases of one identifier the
// later in name order wins. A database that cannot be opened, upgraded or queried is logged
// ("error: setupEnumerateLocalAccounts: skipping <file>: <cause>") and skipped, so one
// damaged file hides only itself. A missing directory gives the empty map; another listing
// failure is returned. Reads only (schema upgrades aside), on the caller's task.
Result<LocalAccountMap> setupEnumerateLocalAccounts();

}  // namespace quor::quorapp
