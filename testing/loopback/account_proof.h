#pragma once

// The account's password proof of device creation and user-name change: a signature made
// with the key derived from a user name of the account and its password over the session
// token. Internal to the server.

#include "testing/loopback/actions.h"

#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quor::loopback {

// The account that `username` names now or named before (its first name, a name of one of
// its "username" profile events), or nullptr.
AccountRecord* AccountNamed(ServerState& s, std::string_view username);

// The account a password proof in the query names, or the reply refusing it. The query
// holds exactly "authsignature", "authtoken" and "username", and `optional` when given
// (its value goes to `extra`). A proof serves once; a bootstrap leaves it open for one more
// request of its session.
std::variant<AccountRecord*, Reply> TakeAccountProof(Call& c, bool bootstrap,
                                                     std::string_view optional = {},
                                                     std::string* extra = nullptr);

}  // namespace quor::loopback
