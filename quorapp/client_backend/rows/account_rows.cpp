// The record views of the account and key ring rows.

#include "quorapp/client_backend/rows/account_rows.h"

#include <vector>

#include "quorapp/client_backend/rows/row_views.h"
#include "quorlib/events/backend.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"

namespace quor::client_backend {

// ---- Account ----

events::ViewResult<events::AccountKeyRing> AccountRow::AccountKeyRingAtTime(uint64_t t) const {
  // The row holds no key rings itself; it asks the store recorded in its internals, which storeRow
  // and getFromTable set.
  return AsView<events::AccountKeyRing>(StoreOf(internals_).AccountKeyRingRowAtTime(*this, t));
}

events::ViewResult<events::Server> AccountRow::GetParent() const {
  return BackendOf(internals_).FindServerByHash(Parent);
}

// The "username" profile item wins over the account's email. An account with email "bob" and no
// such item is shown as "bob", and a caller cannot tell a missing item from a failed read.
std::string AccountRow::GetUsername() const {
  Result<std::shared_ptr<ProfileRow>> item = StoreOf(internals_).Profile(*this, "username");
  if (item) return (*item)->Content;
  return Email;  // no such item, or it could not be read
}

events::ViewResult<events::AccountKeyRing> AccountRow::LatestKeyRing() const {
  return AsView<events::AccountKeyRing>(StoreOf(internals_).LatestKeyRingRow(*this));
}

// ---- AccountKeyRing ----

events::ViewResult<events::Account> AccountKeyRingRow::GetParent() const {
  return BackendOf(internals_).FindAccountByHash(Parent);
}

Result<void> AccountKeyRingRow::IsMyKeyRing() const { return StoreOf(internals_).IsMyKeyRing(*this); }

// Checks the signature with this key ring's public key over the joined parts, so the parts must
// come in the order they were signed in.
Result<void> AccountKeyRingRow::VerifySignature(std::span<const Bytes> signed_parts,
                                                BytesView signature) const {
  // Views into signed_parts, made because the join takes views; the bytes are not copied here.
  std::vector<BytesView> parts(signed_parts.begin(), signed_parts.end());
  Result<void> result = signkeypair::SignVerifyDetached(
      Sig_public_key, util::JoinStringToBeSigned(std::span<const BytesView>(parts)), signature,
      types::EventSignatureContext);
  // Both outcomes are logged, and a failure still goes back to the caller.
  quorlog::Logf("SignVerifyDetached result: %s", result ? "<nil>" : result.error().c_str());
  return result;
}

}  // namespace quor::client_backend
