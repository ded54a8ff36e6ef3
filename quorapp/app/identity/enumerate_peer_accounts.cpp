// EnumeratePeerAccounts: every account the store holds, the own among them.

#include "quorapp/app/row_query.h"

namespace quor::quorapp {

Result<RowList<client_backend::Row>> quorAppImpl::EnumeratePeerAccounts() {
  QUOR_TRY_ASSIGN(RowList<client_backend::AccountRow> accounts,
                  RunRowQuery<client_backend::AccountRow>(*this, "EnumeratePeerAccounts()", "", {}));
  return RowList<client_backend::Row>(accounts.begin(), accounts.end());
}

}  // namespace quor::quorapp
