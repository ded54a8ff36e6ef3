#pragma once

// The membership state of an account in an organisation, as the front end passes it for a
// new or changed member.

#include <cstdint>

namespace quor::types {

// One ASCII letter: 'o' owner, 'a' admin, 'm' member, 'b' removed. Other values are not
// rejected here; the organisation member event's rules refuse them.
using OrgMemberState = uint8_t;

}  // namespace quor::types
