#pragma once

// EventPartMessage: one message of a channel, and the carrier of the kinds that travel
// wrapped (retention policies as category 10001, deletions as 10002).
//
// A message hangs below the channel session key current at its server time (ParentHash) and
// follows the channel's last message of its own category (PrevHash): each category of a
// channel is a chain of its own. Its content and deletion token are auxiliary parts, so a
// deleted message (both emptied) keeps its hash and signature.

#include "quorlib/events/categories.h"
#include "quorlib/events/event.h"
#include "quorlib/events/once.h"
#include "quorlib/events/part.h"
#include "quorlib/token/token.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quor::events {

class EventPartMessage final : public EventPartMain {
 public:
  // The size of the deletion token of a message with content.
  static constexpr size_t kDeletionTokenSize = 24;

  events::MessageCategory Category = MessageCategoryRegular;
  std::vector<Bytes> AttachmentHashes;
  // SHA-256 of the canonical array [EncryptedContent, DeletionToken].
  Bytes DeletableContentHash;
  // Left out of the parts when ChainKnowledgeFull.
  events::ChainKnowledge ChainKnowledge = ChainKnowledgeFull;
  struct AuxiliaryFields {
    // The padded, encrypted message body; for a wrapped kind its main parts in plain form.
    Bytes EncryptedContent;
    // 24 random bytes (24 zero bytes in a wrapped kind); empty once deleted.
    Bytes DeletionToken;
  } Auxiliary;

  EventPartMessage() = default;
  // Copies the fields; the copy unwraps afresh.
  EventPartMessage(const EventPartMessage& other);
  EventPartMessage& operator=(const EventPartMessage&) = delete;

  // [EncryptedContent, DeletionToken].
  std::vector<Bytes> auxiliaryAsByteArrays() const override;
  // Takes the first two parts; fewer are malformed.
  Result<void> deserializeAuxiliary(std::span<const BytesView> parts) override;
  std::string_view eventType() const override;
  // Category, attachment count and hashes, DeletableContentHash, ChainKnowledge unless 2.
  std::vector<Bytes> partsAsByteArrays() const override;
  // In order: the chain rule of its Category, the parent rule, a known Category
  // ("Unknown Category: %d"), the deletable content hash unless the content is empty
  // ("DeletableContentHash doesn't match"), a known ChainKnowledge ("Unknown ChainKnowledge:
  // %#v"), a 24-byte token with content and none without ("Wrong deletion token size,
  // expected 24 got %d", "Wrong deletion token size for deleted message, expected 0 got %d").
  Result<void> verify(const Event& event) const override;

  // Whether DeletableContentHash is the hash of the content and token (as a KnownContentHash
  // of this part, living on this task, says when there is one).
  bool ContentHashMatches() const;

  // Only the categories that wrap another kind unwrap to something else than this part.
  bool canDecapsulate() const override {
    return Category == MessageCategoryChannelRetentionPolicy ||
           Category == MessageCategoryMessageDeletion;
  }
  // Category 10001: the retention policy inside; 10002: the deletion inside; any other
  // category: this part. Unwrapping checks the deletable content hash (unless the content
  // is empty) and parses the content: "DeletableContentHash doesn't match",
  // "SplitStringToBeSigned failed: %s", "unpackRealEvent: Deserializer paniced". The
  // outcome is computed at most once and kept, also under concurrent callers, so every
  // later call returns the same value or the same error.
  Result<std::shared_ptr<const EventPartMain>> decapsulateMainPart() const override;

 private:
  Result<std::shared_ptr<const EventPartMain>> decapsulateContent() const;

  // The unwrap result of a wrapping message (categories 10001 and 10002).
  OnceResult<std::shared_ptr<const EventPartMain>> unwrapped_;
};

// A verdict of ContentHashMatches() on `part` made beforehand (on another task, say): while
// it lives, the checks of the deletable content hash of that part on this task take it
// instead of hashing again. The part must not change meanwhile.
class KnownContentHash {
 public:
  KnownContentHash(const EventPartMessage& part, bool matches);
  ~KnownContentHash();
  KnownContentHash(const KnownContentHash&) = delete;
  KnownContentHash& operator=(const KnownContentHash&) = delete;

 private:
  const EventPartMessage* part_;
  bool matches_;
  const KnownContentHash* outer_;
  friend class EventPartMessage;
};

// Category, AttachmentHashes, DeletableContentHash, then ChainKnowledge (absent: 2).
Result<std::shared_ptr<EventPartMain>> newEventPartMessage(std::span<const BytesView> parts);

// SHA-256 (32 bytes) of the canonical array [content, token].
Bytes ComputeDeletableContentHash(BytesView content, BytesView token);

// Where ConstructMessageEvent draws deletion tokens from (token::New outside tests).
using DeletionTokenSource = Result<token::Token> (*)();

// A new, not yet finalized message event: a fresh 24-byte deletion token, its deletable
// content hash, content and token as auxiliary parts, the header fields as given (times 0,
// footer empty, no Backend). When the token cannot be drawn the text
// "critical: constructMessageEvent token.New() failed: %s" is made: with
// `critical_on_token_failure` it is logged and the process ends, otherwise it is returned
// and nothing is built.
Result<Event> ConstructMessageEvent(BytesView author_key_ring_hash, MessageCategory category,
                                    ChainKnowledge chain_knowledge, BytesView content,
                                    std::vector<Bytes> attachment_hashes, BytesView parent_hash,
                                    BytesView prev_hash, bool critical_on_token_failure,
                                    DeletionTokenSource token_source = token::New);

}  // namespace quor::events
