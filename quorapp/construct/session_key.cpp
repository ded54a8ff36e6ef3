// Session key and session key share events.

#include "quorlib/events/session_key.h"

#include "quorapp/construct/construct.h"
#include "quorapp/construct/finalize.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

namespace quor::construct {

// Each call makes a fresh integration key pair and exports it under the session key. The event
// carries the public key, the encrypted secret key and the session key's hash, but not the session
// key itself.
Result<events::Event> ChannelSessionKeyEvent(events::Backend& backend, BytesView prev_hash,
                                             BytesView parent_hash, BytesView author_hash,
                                             BytesView last_org_member_event,
                                             BytesView last_channel_member_event,
                                             std::string_view last_msg_categories,
                                             BytesView last_msg_per_category,
                                             const symmetric::SymmetricKey& session_key) {
  // Either key step can fail; the error is then returned with its label before any part of the
  // event is built.
  QUOR_TRY_ASSIGN_WRAP(keypair::KeyPair integration_key, "keypair.New()", keypair::New());
  QUOR_TRY_ASSIGN_WRAP(keypair::KeyPairExport exported, "integrationKey.Export",
                       integration_key.Export(session_key));

  auto part = std::make_shared<events::EventPartChannelSessionKey>();
  part->LastOrgMemberEvent = Bytes(last_org_member_event);
  part->LastChannelMemberEvent = Bytes(last_channel_member_event);
  part->LastMsgCategories = std::string(last_msg_categories);
  part->LastMsgPerCategory = Bytes(last_msg_per_category);
  part->KeyHash = session_key.Hash();
  // exported is a local that nothing reads after this, so its buffers are moved where the caller's
  // views above have to be copied.
  part->IntegrationPublicKey = std::move(exported.PublicKey);
  part->IntegrationSecret = std::move(exported.EncryptedSecretKey);
  events::Event ev(std::move(part));
  ev.Header.PrevHash = Bytes(prev_hash);
  ev.Header.ParentHash = Bytes(parent_hash);
  ev.Header.AuthorHash = Bytes(author_hash);
  return Finalized(std::move(ev), backend);
}

// The content is copied in unchanged, so the caller must already have put it into the form the
// recipient expects.
Result<events::Event> ChannelSessionKeyShareEvent(events::Backend& backend, BytesView author_hash,
                                                  BytesView recipient_key_ring_hash,
                                                  BytesView content, BytesView parent_hash) {
  auto part = std::make_shared<events::EventPartChannelSessionKeyShare>();
  part->RecipientKeyringHash = Bytes(recipient_key_ring_hash);
  part->Content = Bytes(content);
  events::Event ev(std::move(part));
  ev.Header.ParentHash = Bytes(parent_hash);
  ev.Header.AuthorHash = Bytes(author_hash);
  // The result is unwrapped here instead of being returned directly, because the log line needs
  // the finished footer. A failure returns before anything is logged.
  QUOR_TRY_ASSIGN(events::Event done, Finalized(std::move(ev), backend));
  // The c_str() pointers belong to temporary strings that live until the end of this full
  // statement, long enough for the call.
  quorlog::Logf("debug: constructChannelSessionKeyShareEvent: hash = 0x%s; Signature = 0x%s",
                util::HexLower(done.Footer.Hash).c_str(),
                util::HexLower(done.Footer.Signature).c_str());
  return done;
}

}  // namespace quor::construct
