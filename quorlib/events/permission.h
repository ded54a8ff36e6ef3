#pragma once

// Membership checks at a server time, shared by the kind rules and the local search.

#include "quorlib/events/views.h"
#include "quorlib/quorerr/error.h"

#include <cstdint>

namespace quor::events {

// Signed integer: the level asked for.
using Permission = int;
inline constexpr Permission PermissionMember = 1;
inline constexpr Permission PermissionAdmin = 2;

// Whether `account` held `permission` in `org` at server time t: "o", "a", "m" are members,
// "o" and "a" admins. Refusals are the public errors ErrNotAMember / ErrNotAnAdmin; an
// unknown level fails with "unknown perm %d". When the account has no member event at t
// (the lookup answers ErrNoRows) it is not a member; any other lookup failure is returned
// as "OrgMemberEventAtTime failed: %s" and is no verdict.
Result<void> VerifyOrgPermissionAtTime(const Org& org, const Account& account,
                                       Permission permission, uint64_t t);

// The same in `channel` ("a" admin, "m" member), which also requires membership of the
// channel's organisation at t. Other failures: "ChannelMemberEventAtTime failed: %s",
// "GetParent failed: %s".
Result<void> VerifyChannelPermissionAtTime(const Channel& channel, const Account& account,
                                           Permission permission, uint64_t t);

}  // namespace quor::events
