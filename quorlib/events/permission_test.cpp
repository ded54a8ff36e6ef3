// Organisation and channel permissions at a server time.

#include "quorlib/events/permission.h"

#include "quorlib/quorerr/pub_error.h"
#include "testing/testbackend.h"
#include "testing/verdict.h"

#include <gtest/gtest.h>

#include <functional>

namespace quor::events::permission_rules {
namespace {

using quor::testing::ExpectVerdict;
using quor::testing::TestBackend;
using quor::testing::Verdict;

// Stands for a store failure other than "no rows". Its text comes back in the wanted verdicts
// behind the name of the lookup that failed.
const Error kDiskError = Error::New("disk I/O error");

// One table row: the member events to set up, the question to ask and the verdict wanted. The
// organisation test never reads channel_state, so its rows leave it empty.
struct PermCase {
  const char* name;
  // Member events of the own account: org state at time 100 (empty: none), channel state
  // at time 100 (empty: none).
  std::string org_state;
  std::string channel_state;
  Permission perm;
  // The time asked about. Setup events lie at 100, so asking at 100 shows that an event counts
  // from its own time on, and 99 that it does not count earlier.
  uint64_t at;
  Verdict want;
  // Runs after the standard setup and before the objects are looked up, so it can add a later
  // event or make a lookup fail. Rows without it hold an empty function, which must not be called.
  std::function<void(TestBackend&)> extra = nullptr;
};

TEST(Permission, Organisation) {
  const Verdict not_member = Verdict::Pub(quorerr::ErrNotAMember);
  const Verdict not_admin = Verdict::Pub(quorerr::ErrNotAnAdmin);
  // The "ban" rows show that the latest event up to the asked time decides: with "m" at 100 and
  // "b" at 200, time 150 passes and time 200 is refused. A removed account asking for admin gets
  // not_admin, because its member event exists and only the state fails.
  const PermCase cases[] = {
      {"owner is member", "o", "", PermissionMember, 100, Verdict::Pass()},
      {"owner is admin", "o", "", PermissionAdmin, 100, Verdict::Pass()},
      {"admin is admin", "a", "", PermissionAdmin, 100, Verdict::Pass()},
      {"member is member", "m", "", PermissionMember, 100, Verdict::Pass()},
      {"member is no admin", "m", "", PermissionAdmin, 100, not_admin},
      {"removed is no member", "b", "", PermissionMember, 100, not_member},
      {"removed is no admin", "b", "", PermissionAdmin, 100, not_admin},
      {"no member event", "", "", PermissionMember, 100, not_member},
      {"member event after t", "m", "", PermissionMember, 99, not_member},
      {"removed later, asked before", "m", "", PermissionMember, 150, Verdict::Pass(),
       [](TestBackend& b) { b.AddOrgMember("ban", "org", b.Own().AccountHash(), "b", 200); }},
      {"removed later, asked after", "m", "", PermissionMember, 200, not_member,
       [](TestBackend& b) { b.AddOrgMember("ban", "org", b.Own().AccountHash(), "b", 200); }},
      {"unknown level", "m", "", 3, 100, Verdict::Plain("unknown perm 3")},
      {"unknown level without membership", "", "", 3, 100, not_member},
      // A store that cannot read gives no verdict: the error is passed on.
      {"store error", "o", "", PermissionMember, 100,
       Verdict::Plain("OrgMemberEventAtTime failed: disk I/O error"),
       [](TestBackend& b) { b.FailLookup("OrgMemberEventAtTime", kDiskError); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each row keeps events and forced lookup failures from reaching the next
    // one.
    TestBackend b;
    b.AddOrg("org", b.ServerEvent().Footer.Hash, b.Own().KeyRingHash());
    // An empty state adds no event at all, so the lookup itself finds nothing; "b" instead tests
    // an event that is found and then refused.
    if (!c.org_state.empty()) b.AddOrgMember("om", "org", b.Own().AccountHash(), c.org_state, 100);
    if (c.extra) c.extra(b);
    auto org = b.FindOrgByHash("org");
    auto acc = b.FindAccountByHash(b.Own().AccountHash());
    // Guards the double dereference below. A failed ASSERT leaves the whole test, so the remaining
    // rows would not run.
    ASSERT_TRUE(org && acc);
    ExpectVerdict(VerifyOrgPermissionAtTime(**org, **acc, c.perm, c.at), c.want);
  }
}

TEST(Permission, Channel) {
  const Verdict not_member = Verdict::Pub(quorerr::ErrNotAMember);
  const Verdict not_admin = Verdict::Pub(quorerr::ErrNotAnAdmin);
  // The wanted errors depend on the order of checks: "channel admin without org membership" asks
  // for admin but gets not_member, since the organisation refuses before the channel state is
  // judged.
  const PermCase cases[] = {
      {"channel member", "m", "m", PermissionMember, 100, Verdict::Pass()},
      {"channel admin", "m", "a", PermissionAdmin, 100, Verdict::Pass()},
      {"org admin, channel member: no channel admin", "a", "m", PermissionAdmin, 100, not_admin},
      {"org admin, channel member: member", "a", "m", PermissionMember, 100, Verdict::Pass()},
      {"owner state is invalid in a channel", "o", "o", PermissionMember, 100, not_member},
      {"removed from the channel", "m", "b", PermissionMember, 100, not_member},
      {"removed from the channel, admin asked", "m", "b", PermissionAdmin, 100, not_admin},
      {"no channel member event", "m", "", PermissionMember, 100, not_member},
      {"channel admin without org membership", "", "a", PermissionAdmin, 100, not_member},
      {"channel admin removed from the org", "b", "a", PermissionMember, 100, not_member},
      {"unknown level", "m", "m", 9, 100, Verdict::Plain("unknown perm 9")},
      {"channel store error", "m", "m", PermissionMember, 100,
       Verdict::Plain("ChannelMemberEventAtTime failed: disk I/O error"),
       [](TestBackend& b) { b.FailLookup("ChannelMemberEventAtTime", kDiskError); }},
      {"org store error", "m", "m", PermissionMember, 100,
       Verdict::Plain("OrgMemberEventAtTime failed: disk I/O error"),
       [](TestBackend& b) { b.FailLookup("OrgMemberEventAtTime", kDiskError); }},
      {"organisation of the channel unknown", "m", "m", PermissionMember, 100,
       Verdict::Plain("GetParent failed: sql: no rows in result set"),
       [](TestBackend& b) { b.AddChannel("chan", "no such org", b.Own().KeyRingHash()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackend b;
    const Bytes& me = b.Own().AccountHash();
    b.AddOrg("org", b.ServerEvent().Footer.Hash, b.Own().KeyRingHash());
    b.AddChannel("chan", "org", b.Own().KeyRingHash());
    if (!c.org_state.empty()) b.AddOrgMember("om", "org", me, c.org_state, 100);
    if (!c.channel_state.empty()) b.AddChannelMember("cm", "chan", me, c.channel_state, 100);
    // Must follow AddChannel: the last row adds "chan" again under an unknown parent. The member
    // lookup still succeeds, so the missing row surfaces in GetParent and is passed on as an
    // error, not as not_member.
    if (c.extra) c.extra(b);
    auto channel = b.FindChannelByHash("chan");
    auto acc = b.FindAccountByHash(me);
    ASSERT_TRUE(channel && acc);
    ExpectVerdict(VerifyChannelPermissionAtTime(**channel, **acc, c.perm, c.at), c.want);
  }
}

}  // namespace
}  // namespace quor::events::permission_rules
