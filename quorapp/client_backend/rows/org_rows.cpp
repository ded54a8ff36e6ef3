// The record views of the organisation and organisation member event rows.

#include "quorapp/client_backend/rows/org_rows.h"

#include "quorapp/client_backend/rows/row_views.h"
#include "quorlib/events/backend.h"

namespace quor::client_backend {

// ---- Org ----

events::ViewResult<events::AccountKeyRing> OrgRow::GetAuthorKeyRing() const {
  return BackendOf(internals_).FindAccountKeyRingByHash(Author_keyring);
}

// Resolves the author's account first and then asks that account for its server. If the account
// can't be found, its lookup error is returned and no server is looked up.
events::ViewResult<events::Server> OrgRow::GetParent() const {
  QUOR_TRY_ASSIGN(std::shared_ptr<events::Account> author,
                  BackendOf(internals_).FindAccountByHash(Author));
  return author->GetParent();
}

// The store has an operation of this name for channels too; the type of the row passed selects the
// organisation one.
events::ViewResult<events::OrgMemberEvent> OrgRow::LastMemberEvent() const {
  return AsView<events::OrgMemberEvent>(StoreOf(internals_).LastMemberEventRow(*this));
}

// Searches without an account, unlike OrgMemberEventAtTime below.
events::ViewResult<events::OrgMemberEvent> OrgRow::LastOrgMemberEventAtTime(uint64_t t) const {
  return AsView<events::OrgMemberEvent>(StoreOf(internals_).LastOrgMemberEventRowAtTime(*this, t));
}

events::ViewResult<events::OrgMemberEvent> OrgRow::OrgMemberEventAtTime(
    const events::Account& account, uint64_t t) const {
  // Must live until the store call returns, since the account hash passed on may refer to it.
  Bytes spare;
  return AsView<events::OrgMemberEvent>(
      StoreOf(internals_).OrgMemberEventRowAtTime(*this, AccountHashOf(account, spare), t));
}

events::ViewResult<events::Org> OrgMemberEventRow::GetParent() const {
  return BackendOf(internals_).FindOrgByHash(Parent);
}

}  // namespace quor::client_backend
