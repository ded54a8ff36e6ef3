/*
 * Builds the account event with the freshly wrapped level-2 secret, and later stores that secret
 * from the same event. A caller builds first, sends the event, and finishes only after the server
 * took it, with the same user name and password both times, since the wrapping key comes from
 * them. Nothing is shared between the two steps but the event and the store.
 */
#include "quorapp/app/accounts/account_rewrap.h"

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/construct/construct.h"
#include "quorlib/events/account.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

Error Logged(const Error& cause, const char* step) {
  Error err = cause.Wrap(step);
  quorlog::Logf("error: %s", err.c_str());
  return err;
}

}  // namespace

Result<events::Event> RewrappedAccountEvent(client_backend::ClientBackend& store,
                                            std::string_view username,
                                            const util::SecretBytes& password) {
  Result<apptypes::Secrets> secrets =
      client_backend::RewrapSecrets(store, username, password.view());
  if (!secrets) return Fail(Logged(secrets.error(), "backend.RewrapSecrets"));
  Result<std::shared_ptr<client_backend::AccountRow>> account = store.GetLocalAccountRow();
  if (!account) return Fail(Logged(account.error(), "backend.GetLocalAccount"));
  Result<std::shared_ptr<client_backend::ServerRow>> server = store.ParentRow(**account);
  if (!server) return Fail(Logged(server.error(), "constructServerEvent"));
  return construct::AccountEvent(store, (*server)->Id, username, (*account)->Client_token,
                                 secrets->EncryptedLevel2Secret, secrets->AuthPubKey);
}

Result<void> FinishRewrap(client_backend::ClientBackend& store, std::string_view username,
                          const util::SecretBytes& password, const events::Event& account_event) {
  QUOR_TRY_ASSIGN(std::unique_ptr<client_backend::WriteTx> tx, store.StartWriteTransaction());
  // The event must hold an account part, as the one built above does.
  const auto* part = account_event.As<events::EventPartAccount>();
  Result<void> finished = store.FinishAccountBootstrap(
      *tx, username, password.view(), part->Auxiliary.EncryptedLevel2SecretKey);
  // Close runs before the result is looked at, so a failed finish ends the transaction too; its
  // error then takes precedence over that of Close.
  Result<void> closed = tx->Close();
  if (!finished) return Fail(finished.error().Wrap("FinishAccountBootstrap()"));
  return closed;
}

}  // namespace quor::quorapp
