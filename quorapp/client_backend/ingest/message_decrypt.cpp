// Opening message contents with the channel session key that the local account holds a
// share of.

#include "quorapp/client_backend/ingest/message_decrypt.h"

#include "quorapp/client_backend/ingest/mapping.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/pad/pad.h"
#include "quorlib/symmetric/symmetric.h"

namespace quor::client_backend {

Result<std::shared_ptr<symmetric::SymmetricKey>> sessionKeyOf(ClientBackend& store,
                                                              const ChannelSessionKeyRow& key) {
  QUOR_TRY_ASSIGN(auto share, store.SessionKeyShare(key));
  return store.SessionKey(*share);
}

// Each step needs the one before it: the hash finds the key row, the row gives the secret, and the
// secret opens the padded bytes. The first failure returns at once.
Result<Bytes> openWithSessionKey(ClientBackend& store, BytesView session_key,
                                 BytesView ciphertext, AheadMessageWork* ahead) {
  QUOR_TRY_ASSIGN(auto key, store.FindChannelSessionKeyRowByHash(session_key));
  QUOR_TRY_ASSIGN(auto secret, sessionKeyOf(store, *key));
  QUOR_TRY_ASSIGN(Bytes padded, ahead != nullptr ? ahead->Open(session_key, secret, ciphertext)
                                                  : secret->Decrypt(ciphertext));
  // `plain` is a view, so `padded` has to stay untouched until the view's size is taken: 64 opened
  // bytes holding a 10-byte text are resized to 10 and returned.
  QUOR_TRY_ASSIGN(BytesView plain, pad::UnpadPlaintext(padded));
  // The plaintext is the start of the opened bytes: cut there rather than copied out.
  padded.resize(plain.size());
  return padded;
}

Result<std::pair<Bytes, std::shared_ptr<AccountRow>>> ClientBackend::decryptMessageContent(
    BytesView author_keyring, BytesView session_key, BytesView ciphertext) {
  // The author is resolved first, so an unknown key ring fails before any key lookup or
  // decryption.
  QUOR_TRY_ASSIGN(auto author, FindAccountRowByAccountKeyRingHash(author_keyring));
  QUOR_TRY_ASSIGN(Bytes plain, openWithSessionKey(*this, session_key, ciphertext));
  return std::make_pair(std::move(plain), std::move(author));
}

// Two keys are involved: the session key's secret imports the integration key pair held in the key
// row, and that pair opens the ciphertext. No author is looked up, and the bytes are returned
// without the unpadding that openWithSessionKey does.
Result<Bytes> ClientBackend::decryptInboundIntegrationMessageContent(BytesView session_key,
                                                                     BytesView ciphertext) {
  QUOR_TRY_ASSIGN(auto key, FindChannelSessionKeyRowByHash(session_key));
  QUOR_TRY_ASSIGN(auto secret, sessionKeyOf(*this, *key));
  auto integration = keypair::Import(*secret, key->Integration_public_key, key->Integration_secret);
  if (!integration) return Fail(integration.error().Wrap("keypair.Import"));
  auto plain = integration->DecryptWithSecretKey(ciphertext);
  if (!plain) return Fail(plain.error().Wrap("keypair.DecryptWithSecretKey"));
  return std::move(*plain);
}

}  // namespace quor::client_backend
