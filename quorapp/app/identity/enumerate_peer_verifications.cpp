// EnumeratePeerVerifications: the verifications made of one account's key rings.

#include "quorapp/app/row_query.h"

namespace quor::quorapp {

Result<RowList<client_backend::PeerKeyRingVerificationRow>> quorAppImpl::EnumeratePeerVerifications(
    const Bytes& account_id) {
  return RunRowQuery<client_backend::PeerKeyRingVerificationRow>(
      *this, "EnumeratePeerVerifications()", "where verified_account=?",
      {client_backend::OwnedArg::Blob(account_id)});
}

}  // namespace quor::quorapp
