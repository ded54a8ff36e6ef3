/*
 * Implements the message part: turning its fields into byte parts and back, checking it against
 * its event, and opening the parts wrapped inside two of its categories. The main parts hold only
 * the hash of content and token, not these two themselves, so both can be emptied later without
 * changing the main parts. Verification and unwrapping each check that hash through
 * ContentHashMatches, which first asks the thread's list of KnownContentHash objects and computes
 * the hash only if none of them speaks for this part.
 */
#include "quorlib/events/message.h"

#include "quorlib/events/fields.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/message_rules.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/util/canonical.h"

#include <sodium.h>

namespace quor::events {
namespace {

// The sizes must be compared first, since sodium_memcmp reads a.size() bytes from both sides.
bool SameBytes(BytesView a, BytesView b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The innermost verdict given on this task.
thread_local const KnownContentHash* knownContentHash = nullptr;

}  // namespace

// Pushes this verdict onto a thread-local list, which the destructor pops again. Verdicts must
// therefore end in the reverse order of their creation and on the thread that made them, as scoped
// locals do.
KnownContentHash::KnownContentHash(const EventPartMessage& part, bool matches)
    : part_(&part), matches_(matches), outer_(knownContentHash) {
  knownContentHash = this;
}

KnownContentHash::~KnownContentHash() { knownContentHash = outer_; }

bool EventPartMessage::ContentHashMatches() const {
  // Matching is by address, so a copy of the part gets no verdict and is hashed. The walk starts
  // at the innermost verdict, so that one wins if several name the same part.
  for (const KnownContentHash* known = knownContentHash; known != nullptr; known = known->outer_) {
    if (known->part_ == this) return known->matches_;
  }
  return SameBytes(ComputeDeletableContentHash(Auxiliary.EncryptedContent, Auxiliary.DeletionToken),
                   DeletableContentHash);
}

Bytes ComputeDeletableContentHash(BytesView content, BytesView token) {
  return hasher::Sha256Bytes(util::JoinStringToBeSigned({content, token}));
}

EventPartMessage::EventPartMessage(const EventPartMessage& other)
    : EventPartMain(),
      Category(other.Category),
      AttachmentHashes(other.AttachmentHashes),
      DeletableContentHash(other.DeletableContentHash),
      ChainKnowledge(other.ChainKnowledge),
      Auxiliary(other.Auxiliary) {}

std::vector<Bytes> EventPartMessage::auxiliaryAsByteArrays() const {
  return {Auxiliary.EncryptedContent, Auxiliary.DeletionToken};
}

Result<void> EventPartMessage::deserializeAuxiliary(std::span<const BytesView> parts) {
  PartReader r(parts);
  Auxiliary.EncryptedContent = r.ReadBytes();
  Auxiliary.DeletionToken = r.ReadBytes();
  return r.Done();
}

std::string_view EventPartMessage::eventType() const { return kinds::EventPartMessage; }

std::vector<Bytes> EventPartMessage::partsAsByteArrays() const {
  std::vector<Bytes> parts;
  // Four covers the category, the count of attachments, the content hash and the optional
  // ChainKnowledge.
  parts.reserve(4 + AttachmentHashes.size());
  parts.push_back(EncodeUint16(Category));
  AppendList(parts, AttachmentHashes);
  parts.push_back(DeletableContentHash);
  AppendChainKnowledge(parts, ChainKnowledge);
  return parts;
}

Result<void> EventPartMessage::verify(const Event& event) const {
  MessageParents parents;
  QUOR_TRY(VerifyMessagePrevHash(event, Category, &parents));
  QUOR_TRY(VerifyMessageParentHash(event, &parents));
  QUOR_TRY(VerifyMessageCategoryKnown(Category));
  const Bytes& content = Auxiliary.EncryptedContent;
  const Bytes& token = Auxiliary.DeletionToken;
  // Empty content marks a deleted message, whose DeletableContentHash still describes the erased
  // content and so can't be compared any more.
  if (!content.empty() && !ContentHashMatches()) return Fail("DeletableContentHash doesn't match");
  if (ChainKnowledge < ChainKnowledgePartial || ChainKnowledge > ChainKnowledgePartialOwn) {
    return Failf("Unknown ChainKnowledge: 0x%x", unsigned{ChainKnowledge});
  }
  if (!content.empty() && token.size() != kDeletionTokenSize) {
    return Failf("Wrong deletion token size, expected 24 got %zu", token.size());
  }
  if (content.empty() && !token.empty()) {
    return Failf("Wrong deletion token size for deleted message, expected 0 got %zu", token.size());
  }
  return Ok();
}

Result<std::shared_ptr<const EventPartMain>> EventPartMessage::decapsulateMainPart() const {
  if (Category != MessageCategoryChannelRetentionPolicy &&
      Category != MessageCategoryMessageDeletion) {
    // Kept nowhere: a part holding a pointer to itself would never be freed.
    return shared_from_this();
  }
  return unwrapped_.Get([this] { return decapsulateContent(); });
}

Result<std::shared_ptr<const EventPartMain>> EventPartMessage::decapsulateContent() const {
  const Bytes& content = Auxiliary.EncryptedContent;
  // Unwrapping makes this check itself, as it doesn't depend on verify having run on the part
  // before.
  if (!content.empty() && !ContentHashMatches()) return Fail("DeletableContentHash doesn't match");
  auto parts = util::SplitStringToBeSigned(content);
  if (!parts) return Fail(parts.error().Wrap("SplitStringToBeSigned"));
  // decapsulateMainPart lets just two categories through to here, so whatever is not a retention
  // policy is a deletion.
  EventPartNewFunc parse = Category == MessageCategoryChannelRetentionPolicy
                               ? newEventPartChannelRetentionPolicy
                               : newEventPartMessageDeletion;
  auto inner = parse(*parts);
  if (!inner) {
    return Fail(inner.error().WithText("unpackRealEvent: " + inner.error().Text()));
  }
  return std::shared_ptr<const EventPartMain>(std::move(*inner));
}

Result<std::shared_ptr<EventPartMain>> newEventPartMessage(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartMessage>(parts, [](EventPartMessage& p, PartReader& r) {
    p.Category = r.ReadUint16();
    p.AttachmentHashes = r.ReadList();
    p.DeletableContentHash = r.ReadBytes();
    p.ChainKnowledge = r.ReadChainKnowledge();
  });
}

}  // namespace quor::events
