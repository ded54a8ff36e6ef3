// The rows of the message kinds: regular and inbound integration messages, kept decrypted;
// channel names; deletions; retention policies.

#include "quorapp/client_backend/attachments/attachments.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/mapping.h"
#include "quorapp/client_backend/ingest/message_decrypt.h"
#include "quorapp/client_backend/message_body_fields.h"
#include "quorapp/serializer/serializer.h"
#include "quorapp/types/channel_message_content.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/types/integration.h"
#include "quorlib/types/json_record.h"

namespace quor::client_backend {
namespace {

// The text, stored body and attachment rows of a version-3 body. Each part that cannot be
// read is left empty and logged; the message is stored all the same. An attachment row that
// cannot be stored is logged too, unless its failure ended the write's transaction: then
// the write fails; or unless the message is being stored ahead of its signature checks
// (ErrAccountRowAhead): its mapping then fails before anything of it is stored.
Result<void> readJSONBody(MapContext& c, const serializer::Serializer& body, BytesView plain,
                          MessageRow& row) {
  types::JSONRecord textOnly("textOnly");
  textOnly.Text("Text", &row.Text);
  if (auto got = body.Get(&textOnly); !got) {
    quorlog::Logf("error: decoder.Get(&textOnly) failed: %s", got.error().c_str());
    row.Text.clear();
  }

  // The attachment list is read from the whole body, as the row's readers do.
  MessageRow whole;
  whole.Data = Bytes(plain);
  auto attachments = GetLabeledAttachmentRows(whole);
  if (!attachments) quorlog::Logf("error: %s", attachments.error().c_str());

  if (auto stored = body.ReSerializeForStorage(); stored) {
    row.Data = std::move(*stored);
  } else {
    quorlog::Logf("error: reserializing data failed: %s", stored.error().c_str());
  }

  if (!attachments) return Ok();
  if (c.tx == nullptr) {
    quorlog::Logf("error: StoreAttachment: no write transaction");
    return Ok();
  }
  Attachments store(c.store);
  for (const auto& labeled : *attachments) {
    const AttachmentRow& a = labeled->Attachment;
    auto done = store.StoreAttachment(*c.tx, a.Id, a.Creation_time, "", a.Ciphertext_length,
                                      a.Ciphertext_digest, a.Ciphertext_mac, a.Encryption_key);
    if (!done) {
      // Stored ahead of the verdicts: the message waits for them instead.
      if (done.error().Is(ErrAccountRowAhead)) return Fail(done.error());
      const std::string id = LowerHex(a.Id);
      quorlog::Logf("error: StoreAttachment %s failed: %s", id.c_str(), done.error().c_str());
      if (c.tx->Ended()) return Fail(done.error().Wrapf("StoreAttachment(%s)", id.c_str()));
    }
  }
  return Ok();
}

// Fills text and body of a regular message from its opened content. Fails only when the
// write's transaction ended under it.
Result<void> readRegularContent(MapContext& c, Bytes plain, MessageRow& row) {
  // A text body becomes the row's text without copies.
  if (auto text = serializer::TakeUtf8Text(plain)) {
    row.Text = std::move(*text);
    return Ok();
  }
  auto body = serializer::NewFromData(plain);
  if (!body) {
    quorlog::Logf("error: NewFromData failed: %s", body.error().c_str());
    row.Text = std::string(kDecryptionErrorText);
    return Ok();
  }
  if ((*body)->Version() == serializer::kJSONVersion) return readJSONBody(c, **body, plain, row);
  if (auto got = (*body)->Get(&row.Text); !got) {
    quorlog::Logf("error: NewFromData failed: %s", got.error().c_str());
    row.Text = std::string(kDecryptionErrorText);
  }
  return Ok();
}

}  // namespace

std::shared_ptr<MessageRow> messageRowOf(ClientBackend& store, const events::Event& e,
                                         const events::EventPartMessage& p) {
  auto row = newRow<MessageRow>(store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Prev = e.Header.PrevHash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Category = p.Category;
  row->Deleteable_content_hash = p.DeletableContentHash;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Deletion_token = p.Auxiliary.DeletionToken;
  return row;
}

MapResult eventToMessageKindRow(MapContext& c, const events::Event& e,
                                const events::EventPartMessage& p) {
  QUOR_TRY_ASSIGN(const Bytes* of_key,
                  getChannelFromSessionKey(e.Header.ParentHash, c.store, c.cskParent));
  Bytes channel = *of_key;
  if (p.Category == events::MessageCategoryRegular) {
    if (!e.Header.AuthorHash.empty()) return eventToMessageRow(c, e, p, std::move(channel));
    return eventToInboundIntegrationMessageRow(c, e, p, std::move(channel));
  }
  if (p.Category == events::MessageCategoryChannelName)
    return eventToChannelNameRow(c, e, p, channel);
  return Fail("Unknown Category");
}

// A regular message is always stored: with its text and body, with "* DELETED *" when its
// content is gone, or with "* MESSAGE DECRYPTION ERROR *" when it cannot be opened or read.
MapResult eventToMessageRow(MapContext& c, const events::Event& e,
                            const events::EventPartMessage& p, Bytes channel) {
  auto author = c.store.FindAccountRowByAccountKeyRingHash(e.Header.AuthorHash);
  if (!author) return Fail(author.error().Wrap("FindAccountRowByAccountKeyRingHash"));
  std::shared_ptr<MessageRow> row = c.ahead != nullptr ? c.ahead->TakeRow(e) : nullptr;
  if (row == nullptr) row = messageRowOf(c.store, e, p);
  row->Channel = std::move(channel);
  row->Author = (*author)->Id;
  if (!c.sideEffects()) return Stored(row);

  if (p.Auxiliary.DeletionToken.empty()) {
    row->Text = std::string(kDeletedText);
    return Stored(row);
  }
  auto plain = openWithSessionKey(c.store, e.Header.ParentHash, p.Auxiliary.EncryptedContent,
                                  c.ahead);
  if (!plain) {
    quorlog::Logf("error: decryptMessageContent failed: %s", plain.error().c_str());
    row->Text = std::string(kDecryptionErrorText);
    return Stored(row);
  }
  QUOR_TRY(readRegularContent(c, std::move(*plain), *row));
  return Stored(row);
}

// A message that an integration sent into the channel: no author, its content sealed to the
// session key's integration key pair. Such messages are unsigned, so content that cannot
// be opened or read is no reason to stop the batch (it would stop it on every member's
// device, each time): the message is kept as a regular one that cannot be decrypted is,
// with the decryption-error text and no body, and the cause is logged.
MapResult eventToInboundIntegrationMessageRow(MapContext& c, const events::Event& e,
                                              const events::EventPartMessage& p,
                                              Bytes channel) {
  auto row = messageRowOf(c.store, e, p);
  row->Channel = std::move(channel);
  row->Author_keyring = IntegrationDummyValue;
  row->Sig = IntegrationDummyValue;
  row->Author = IntegrationDummyValue;
  if (!c.sideEffects()) return Stored(row);

  // A deleted message (its content emptied) is kept as deleted, like a regular one.
  if (p.Auxiliary.DeletionToken.empty()) {
    row->Text = std::string(kDeletedText);
    return Stored(row);
  }
  auto undecryptable = [&](const char* step, const Error& cause) {
    quorlog::Logf("error: %s", cause.Wrap(step).c_str());
    row->Text = std::string(kDecryptionErrorText);
    return Stored(row);
  };
  auto plain = c.internals().decryptInboundIntegrationMessageContent(e.Header.ParentHash,
                                                                     p.Auxiliary.EncryptedContent);
  if (!plain) return undecryptable("decryptInboundIntegrationMessageContent", plain.error());
  auto content = types::UnmarshalInboundIntegrationMessageContent(*plain);
  if (!content) return undecryptable("json.Unmarshal", content.error());
  auto body = serializer::NewJSONSerializerFromData(content->Data);
  if (!body) return undecryptable("serializer.NewJSONSerializerFromData", body.error());
  if (auto stored = (*body)->ReSerializeForStorage(); stored) {
    row->Data = std::move(*stored);
  } else {
    quorlog::Logf("error: reserializing data failed: %s", stored.error().c_str());
  }
  row->Text = std::move(content->Text);
  return Stored(row);
}

// A channel's name and purpose; empty when they cannot be opened or read.
MapResult eventToChannelNameRow(MapContext& c, const events::Event& e,
                                const events::EventPartMessage& p, BytesView channel) {
  QUOR_TRY_ASSIGN(auto author, c.store.FindAccountRowByAccountKeyRingHash(e.Header.AuthorHash));
  auto row = newRow<ChannelNameRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author_keyring = e.Header.AuthorHash;
  row->Author = author->Id;
  row->Channel = Bytes(channel);
  if (!c.sideEffects()) return Stored(row);

  auto plain = openWithSessionKey(c.store, e.Header.ParentHash, p.Auxiliary.EncryptedContent,
                                  c.ahead);
  if (!plain) {
    quorlog::Logf("error: decryptMessageContent failed: %s, storing an empty name/purpose",
                  plain.error().c_str());
    return Stored(row);
  }
  auto content = apptypes::UnmarshalChannelMessageContent(*plain);
  if (!content) {
    quorlog::Logf(
        "error: json.Unmarshal channelMessageContent failed: %s, storing an empty "
        "name/purpose",
        content.error().c_str());
    return Stored(row);
  }
  row->Name = std::move(content->Name);
  row->Purpose = std::move(content->Purpose);
  return Stored(row);
}

// The record that a message of the channel was deleted, under the deleted message's id. Only
// a message that the deletion's verification found here is recorded.
MapResult eventToMessageDeletionRow(MapContext& c, const events::Event& e,
                                    const events::EventPartMessageDeletion& p) {
  QUOR_TRY_ASSIGN(auto keyring, c.store.FindAccountKeyRingRowByHash(e.Header.AuthorHash));
  std::vector<Bytes> targets = p.VerifiedMessages();
  if (targets.empty()) return NoRow();
  if (targets.size() > 1) return Failf("expecting 1 message found %zu", targets.size());

  auto key = c.store.FindChannelSessionKeyByHash(e.Header.ParentHash);
  if (!key) {
    return Fail(
        key.error().WithText(Sprintf("FindChannelSessionKeyByHash: %s", key.error().c_str())));
  }
  auto channel = (*key)->GetParent();
  if (!channel) {
    return Fail(channel.error().WithText(Sprintf("csk.GetParent: %s", channel.error().c_str())));
  }

  auto row = newRow<MessageDeletionRow>(c.store);
  row->Id = std::move(targets[0]);
  row->Channel = (*channel)->GetHash();
  row->Deletion_time = e.Header.Auxiliary.ServerCreationTime;
  row->Deletion_account = keyring->Parent;
  return Stored(row);
}

// A retention policy also sets the channel's retention setting: the container storer
// writes the setting and the row together (RetentionManager::SetRetentionPolicyWithRow),
// so that a policy whose row is refused never takes effect. Here only its session key's
// channel is found, which that step needs.
MapResult eventToMessageRetentionRow(MapContext& c, const events::Event& e,
                                     const events::EventPartChannelRetentionPolicy& p) {
  QUOR_TRY_ASSIGN(auto author, c.store.FindAccountRowByAccountKeyRingHash(e.Header.AuthorHash));
  auto row = newRow<ChannelRetentionPolicyRow>(c.store);
  row->Id = e.Footer.Hash;
  row->Parent = e.Header.ParentHash;
  row->Prev = e.Header.PrevHash;
  row->Author_keyring = e.Header.AuthorHash;
  row->Category = p.MessageCategory;
  row->Max_days = p.MaxDays;
  row->Max_messages = p.MaxMessages;
  row->Client_creation_time = e.Header.ClientCreationTime;
  row->Sig = e.Footer.Signature;
  row->Server_hint = e.Header.Auxiliary.ServerHint;
  row->Creation_time = e.Header.Auxiliary.ServerCreationTime;
  row->Author = author->Id;
  if (!c.sideEffects()) return Stored(row);

  QUOR_TRY(getChannelFromSessionKey(e.Header.ParentHash, c.store, c.cskParent));
  return Stored(row);
}

}  // namespace quor::client_backend
