// Channel session keys: the local account's share of a session key, and the key boxed in
// a share, opened once per share row.

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"

namespace quor::client_backend {

namespace {

// A byte string as a double-quoted text with the bytes that are not printable ASCII, the
// quote and the backslash escaped (\xNN, \", \\), for error texts.
std::string Quote(BytesView b) {
  std::string out = "\"";
  for (unsigned char c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("\\x%02x", c);
    }
  }
  out += '"';
  return out;
}

// The local account's newest share of `key`, from the caches or the database.
Result<std::shared_ptr<ChannelSessionKeyShareRow>> LocalShareOfKey(
    ClientBackend& store, const ChannelSessionKeyRow& key) {
  QUOR_TRY_ASSIGN_WRAP(std::shared_ptr<AccountRow> local, "GetLocalAccountRow",
                       store.GetLocalAccountRow());
  auto child = std::make_shared<ChannelSessionKeyShareRow>();
  child->Parent = key.Id;
  Result<std::shared_ptr<Row>> newest = BackendInternals(store).getLastChildFromTable(child);
  if (!newest) return Fail(newest.error().Wrap("sessionKeyShare: getLastChildFromTable"));
  auto share = std::dynamic_pointer_cast<ChannelSessionKeyShareRow>(*newest);
  if (!share) return Fail("sessionKeyShare: reader returned a row of another type");
  if (share->Recipient != local->Id) {
    return Failf("Recipient %s != localAccount %s", Quote(share->Recipient).c_str(),
                 Quote(local->Id).c_str());
  }
  return share;
}

// The key of a batch's kept answers of SessionKeyShare.
struct LocalShareOf {};

}  // namespace

Result<std::shared_ptr<ChannelSessionKeyShareRow>> ClientBackend::SessionKeyShare(
    const ChannelSessionKeyRow& key) {
  if (!BatchLookups::Live(*this)) return LocalShareOfKey(*this, key);
  if (auto kept = BatchLookups::Kept(*this, typeid(LocalShareOf), key.Id))
    return std::static_pointer_cast<ChannelSessionKeyShareRow>(std::move(kept));
  const uint64_t before = BackendInternals(*this).rowCacheChanges();
  auto share = LocalShareOfKey(*this, key);
  if (share) BatchLookups::Keep(*this, typeid(LocalShareOf), key.Id, *share, before);
  return share;
}

Result<std::shared_ptr<symmetric::SymmetricKey>> ClientBackend::SessionKey(
    ChannelSessionKeyShareRow& share) {
  // Not held while the key rings are looked up: a read may wait for the writing task
  // (TransactionManager::HoldReads), which opens session keys too. Two tasks that miss at
  // once both open the share; the first to finish fills it, and both answer its key.
  {
    std::lock_guard<std::mutex> lock(share.sessionKeyMu_);
    if (share.sessionKey_) return share.sessionKey_;
  }

  auto author = FindAccountKeyRingRowByHash(share.Author_keyring);
  if (!author) {
    return Fail(author.error().Wrapf("FindAccountKeyRingByHash(0x%s)",
                                     LowerHex(share.Author_keyring).c_str()));
  }
  auto recipient = FindAccountKeyRingRowByHash(share.Recipient_keyring);
  if (!recipient) {
    return Fail(recipient.error().Wrapf("FindAccountKeyRingByHash(0x%s)",
                                        LowerHex(share.Recipient_keyring).c_str()));
  }
  QUOR_TRY_ASSIGN_WRAP(keypair::KeyPair pair, "keyRingRow.KeyPair()", KeyPair(*this, **recipient));
  keypair::SharedKeyArray shared = pair.DecrypterForPublicKey((*author)->Public_key);
  QUOR_TRY_ASSIGN_WRAP(symmetric::SymmetricKey key, "NewFromCipherText",
                       symmetric::NewFromCipherText(shared, share.Content));
  std::lock_guard<std::mutex> lock(share.sessionKeyMu_);
  if (!share.sessionKey_)
    share.sessionKey_ = std::make_shared<symmetric::SymmetricKey>(std::move(key));
  return share.sessionKey_;
}

}  // namespace quor::client_backend
