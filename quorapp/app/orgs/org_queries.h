#pragma once

// The two organisation queries that the long-poll notifier's retention pass shares with
// the front end's EnumerateOrgs and EnumerateChannels: local requests answered on a worker
// of the account's local request pool, in a read of their own.

#include "quorapp/client_backend/rows/rows.h"
#include "quorapp/dispatch/dispatcher.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>
#include <stop_token>
#include <vector>

namespace quor::quorapp {

// The organisations in which `account`'s newest member event (by insertion order) is not
// "b"; an organisation without a member event of the account is not listed. Errors:
// "EnumerateOrgs failed: %s" (the store's), Halting when `halt` stops the wait.
Result<std::vector<std::shared_ptr<client_backend::OrgRow>>> enumerateOrgs(
    dispatch::Dispatcher& dispatcher, BytesView account, std::stop_token halt);

// The same for the channels of `org`, by `account`'s newest channel member event.
// Errors: "EnumerateChannels failed: %s", Halting.
Result<std::vector<std::shared_ptr<client_backend::ChannelRow>>> enumerateChannels(
    dispatch::Dispatcher& dispatcher, BytesView account, BytesView org, std::stop_token halt);

}  // namespace quor::quorapp
