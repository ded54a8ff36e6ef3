#pragma once

// Local account discovery: which accounts this installation holds, found from the account
// databases "account_<storage name>.sqlite" in QuorLocalDatabaseDir.

#include "quorapp/types/account_identifier.h"
#include "quorlib/quorerr/error.h"

#include <map>
#include <string>
#include <vector>

namespace quor::quorapp {

// Identifier (user name, server host name) -> account storage name.
using LocalAccountMap = std::map<apptypes::AccountIdentifier, std::string>;

// An account database that a scan could not read: its file name and the cause, which
// carries SQLite's words.
struct UnreadableAccountDatabase {
  std::string file;
  Error error;
};

// Scans QuorLocalDatabaseDir (a key never set ends the process; an empty one fails with "no
// QuorLocalDatabaseDir specified"). Every file whose whole name is "account_", one or more
// of 0-9 a-f, ".sqlite" is opened (and brought to the current schema) in name order and
// asked which account its local-account mark names: the user name is the account's own
// "username" profile item, else its e-mail; the server is the host name of its parent
// server row. A database without a mark is skipped; of two databases of one identifier the
// later in name order wins. A database that cannot be opened, upgraded or queried is logged
// ("error: setupEnumerateLocalAccounts: skipping <file>: <cause>"), added to `unreadable`
// when that is given, and skipped, so one damaged file hides only itself; the scan leaves
// such a file as it is. A missing directory gives the empty map; another listing failure
// is returned. Reads only (schema upgrades aside), on the caller's task.
Result<LocalAccountMap> setupEnumerateLocalAccounts(
    std::vector<UnreadableAccountDatabase>* unreadable = nullptr);

// "Unknown account: <user name> <server>", followed, when the scan that missed the account
// could not read some account databases, by "; unreadable account databases: " and each
// one's file name and cause ("<file>: <cause>", joined by "; "): one of them may be the
// account.
Error UnknownAccount(const apptypes::AccountIdentifier& id,
                     const std::vector<UnreadableAccountDatabase>& unreadable);

}  // namespace quor::quorapp
