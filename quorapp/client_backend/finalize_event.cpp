// The signing of new events: the author is the local account's newest key ring (or, while
// a new account is being created and none is stored, the registered initial one), and the
// signature is made with that key ring's signing key.

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorlib/events/event.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"

namespace quor::client_backend {

Result<void> ClientBackend::FinalizeEvent(events::Event& event) {
  std::shared_ptr<AccountKeyRingRow> ring;
  if (Result<std::shared_ptr<AccountKeyRingRow>> mine = MyKeyRingRow(); mine) {
    ring = std::move(*mine);
  } else if (initialKeyRingRow_) {
    ring = initialKeyRingRow_;
  } else {
    return Fail(mine.error().Wrap("FinalizeEvent"));
  }

  if (event.EventType() != events::kinds::EventPartAccountKeyRing) {
    event.Header.AuthorHash = ring->Id;
  }
  Bytes parts = util::JoinStringToBeSigned(event.PartsAsByteArrays());
  QUOR_TRY_ASSIGN_WRAP(signkeypair::SignKeyPair key, "FinalizeEvent", SignKeyPair(*this, *ring));
  Result<Bytes> signature = key.Sign(parts, types::EventSignatureContext);
  key.Clear();
  if (!signature) return Fail(signature.error().Wrap("FinalizeEvent"));
  event.Footer.Signature = std::move(*signature);
  return Ok();
}

}  // namespace quor::client_backend
