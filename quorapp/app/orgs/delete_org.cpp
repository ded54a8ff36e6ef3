// DeleteOrg: removes every current member of an organisation, the local account last, with
// chained "b" events; each member is named by the key ring of its newest member event.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/bucket_request.h"
#include "quorapp/app/orgs/membership.h"
#include "quorapp/construct/construct.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::quorapp {

namespace {

// Builds one bucket that bans all current members of an organisation. The bucket has organisation
// events only: this request makes no channel member events.
class deleteOrgRequest final : public bucketRequest<void> {
 public:
  deleteOrgRequest(ReplyChan<void> reply, Bytes author, Bytes org)
      : bucketRequest(std::move(reply), "delete-org", std::move(org)),
        authorAccountHashID(std::move(author)) {}
  std::string Name() const override { return "DeleteOrg"; }

 private:
  // Works on the members as the store knows them now; accounts whose newest event is already "b"
  // are left out by getOrgMembers. An error in a lookup or in making an event ends the build
  // without a bucket.
  Result<events::EventBucket> Build(client_backend::ClientBackend& store) override {
    const std::string name = Name();
    quorlog::Logf("%s start LocalRead", name.c_str());
    const std::string org_hex = util::HexLower(orgHashID);
    auto org = store.FindOrgRowByHash(orgHashID);
    if (!org) return Fail(org.error().Wrapf("FindOrgRowByHash(0x%s)", org_hex.c_str()));
    // Fills the inherited hint from the organisation's row, which this method looks up itself.
    orgServerHint = (*org)->Server_hint;
    auto last = store.LastMemberEventRow(**org);
    if (!last) return Fail(last.error().Wrap("orgRow.LastMemberEventRow()"));
    // The chain starts at the newest member event the store holds for the organisation.
    Bytes prev = (*last)->Id;
    auto members = getOrgMembers(store, orgHashID);
    if (!members) return Fail(members.error().Wrapf("getOrgMembers(%s)", org_hex.c_str()));
    const char removed = events::OrgStateBanned.front();
    events::EventBucket bucket;
    // Makes the ban event for one member and links it to the one before. For members A, B and the
    // author the links run from the stored event to A, then B, then the author.
    auto append = [&](const client_backend::OrgMemberEventRow& member) -> Result<void> {
      // The key ring is taken from the member's own row, so no account or key ring lookup is
      // needed here.
      QUOR_TRY_ASSIGN(events::Event event,
                      construct::OrgMemberEventEvent(store, orgHashID, prev,
                                                     member.Account_keyring, removed));
      // Must be read before the move below, since the next event needs this hash as its
      // predecessor.
      prev = event.Footer.Hash;
      bucket.push_back(std::move(event));
      return {};
    };
    // Keeps the author's whole row, not just a flag, because append needs its key ring after the
    // loop. It stays null when the author is not among the current members.
    std::shared_ptr<client_backend::OrgMemberEventRow> author;
    for (const auto& member : *members) {
      if (member->Account == authorAccountHashID) {
        author = member;
        continue;
      }
      QUOR_TRY(append(*member));
    }
    if (!author) {
      return Failf("%s failed: could not find author accout %s", name.c_str(),
                   util::HexLower(authorAccountHashID).c_str());
    }
    // Appended after the loop, so that no event in the chain follows the author's own removal.
    QUOR_TRY(append(*author));
    quorlog::Logf("%s: sending %d total events", name.c_str(), static_cast<int>(bucket.size()));
    return bucket;
  }

  Bytes authorAccountHashID;
};

}  // namespace

Result<void> quorAppImpl::DeleteOrg(const Bytes& org_id) {
  const Bytes author = AccountPubID();
  return SubmitRemote<deleteOrgRequest>(*this, "DeleteOrg", [&](auto reply) {
    return new deleteOrgRequest(std::move(reply), author, org_id);
  });
}

}  // namespace quor::quorapp
