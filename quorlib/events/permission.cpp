/*
 * Answers whether an account held a level at time t by looking up its member event for that time
 * and judging the state in it. The channel check runs the organisation check between its own
 * lookup and its own judgement. A lookup that finds no member event is a refusal, while other
 * lookup errors are passed on wrapped.
 */
#include "quorlib/events/permission.h"

#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorerr/pub_error.h"

namespace quor::events {

Result<void> VerifyOrgPermissionAtTime(const Org& org, const Account& account,
                                       Permission permission, uint64_t t) {
  auto member = org.OrgMemberEventAtTime(account, t);
  if (!member) {
    if (quorerr::IsNotFound(member.error())) return Fail(quorerr::ErrNotAMember);
    return Fail(member.error().Wrap("OrgMemberEventAtTime"));
  }
  const std::string state = (*member)->GetState();
  switch (permission) {
    case PermissionMember:
      if (state == "m" || state == "a" || state == "o") return Ok();
      return Fail(quorerr::ErrNotAMember);
    case PermissionAdmin:
      if (state == "a" || state == "o") return Ok();
      return Fail(quorerr::ErrNotAnAdmin);
    // Reached only with a member event; without one, even level 3 is answered with ErrNotAMember.
    default:
      return Failf("unknown perm %d", permission);
  }
}

Result<void> VerifyChannelPermissionAtTime(const Channel& channel, const Account& account,
                                           Permission permission, uint64_t t) {
  auto member = channel.ChannelMemberEventAtTime(account, t);
  if (!member) {
    if (quorerr::IsNotFound(member.error())) return Fail(quorerr::ErrNotAMember);
    return Fail(member.error().Wrap("ChannelMemberEventAtTime"));
  }
  QUOR_TRY_ASSIGN_WRAP(auto org, "GetParent", channel.GetParent());
  // Asks for plain membership even when channel admin is wanted: organisation state "a" with
  // channel state "m" still ends in ErrNotAnAdmin below.
  QUOR_TRY(VerifyOrgPermissionAtTime(*org, account, PermissionMember, t));
  const std::string state = (*member)->GetState();
  switch (permission) {
    case PermissionMember:
      if (state == "m" || state == "a") return Ok();
      return Fail(quorerr::ErrNotAMember);
    case PermissionAdmin:
      if (state == "a") return Ok();
      return Fail(quorerr::ErrNotAnAdmin);
    default:
      return Failf("unknown perm %d", permission);
  }
}

}  // namespace quor::events
