// EnumeratePeerKeyRings: every key ring of every account the store holds.

#include "quorapp/app/row_query.h"

namespace quor::quorapp {

Result<RowList<client_backend::AccountKeyRingRow>> quorAppImpl::EnumeratePeerKeyRings() {
  return RunRowQuery<client_backend::AccountKeyRingRow>(*this, "EnumeratePeerKeyRings()", "", {});
}

}  // namespace quor::quorapp
