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

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace quor::loopback {

// The indices of the events of `journal` visible to `account`, in acceptance order.
std::vector<size_t> VisibleTo(const Journal& journal, BytesView account);

// What one account sees of the journal, and what that rests on.
struct AccountVisibility {
  // For each organisation or channel with a member event of the account: the last index
  // of its history the account sees (every index when all of it).
  std::map<Bytes, size_t, std::less<>> org_cutoffs, channel_cutoffs;
  std::set<Bytes, std::less<>> appearing;  // accounts appearing in the visible histories
  std::vector<size_t> indices;             // VisibleTo, in acceptance order
  size_t covered = 0;                      // journal entries taken into account
  uint64_t journal_generation = 0;         // Journal::Generation() when worked out
  uint64_t epoch = 0;                      // changes whenever `indices` is worked out anew
};

// VisibleTo of every account that asks, kept up to date as the journal grows: an event
// accepted since the last call is judged on its own, unless it changes what the older
// ones are judged by (a member event of the account, a channel it is a member of, an
// account newly appearing in its histories) or the journal went back; then the account's
// set is worked out anew. So a poll costs about what it hands out, not all the server
// holds. Not locked: the server guards it with the journal.
class VisibleSets {
 public:
  // The account's visible events, up to date with `journal`.
  const AccountVisibility& For(const Journal& journal, BytesView account);

 private:
  std::map<Bytes, AccountVisibility, std::less<>> accounts_;
  uint64_t epochs_ = 0;
};

}  // namespace quor::loopback
