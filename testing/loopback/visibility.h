#pragma once

// Which accepted events an account may receive through the long poll.
//
// Visible to account A:
//   - A's own account, key ring and profile events;
//   - of each organisation and each channel whose newest member event for A (in acceptance
//     order) is not "b", the whole history; where it is "b", the history up to and
//     including that event; without a member event for A, nothing; a channel's history
//     also ends at A's "b" in the channel's organisation while that is A's newest member
//     event there (re-admitted, it follows the channel's own member events again);
//   - the account, key ring and profile events of every account appearing in those
//     histories (members and past members, join requesters, authors);
//   - within them, session key shares only to or by A, read markers only by A.
// Never device events, nor the server event (which every device has built in).

#include "quorlib/util/bytes.h"
#include "testing/loopback/journal.h"

#include <vector>

namespace quor::loopback {

// The indices of the events of `journal` visible to `account`, in acceptance order.
std::vector<size_t> VisibleTo(const Journal& journal, BytesView account);

}  // namespace quor::loopback
