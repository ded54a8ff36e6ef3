// Building a new message event (finalized by the caller).

#include "quorlib/events/message.h"
#include "quorlib/quorlog/log.h"

namespace quor::events {

// Content must be non-empty if the event is to pass EventPartMessage::verify: a token is drawn
// regardless, and a 24-byte token beside empty content is refused with "expected 0 got 24".
Result<Event> ConstructMessageEvent(BytesView author_key_ring_hash, MessageCategory category,
                                    ChainKnowledge chain_knowledge, BytesView content,
                                    std::vector<Bytes> attachment_hashes, BytesView parent_hash,
                                    BytesView prev_hash, bool critical_on_token_failure,
                                    DeletionTokenSource token_source) {
  auto token = token_source();
  if (!token) {
    if (critical_on_token_failure) {
      // Logs "critical: constructMessageEvent token.New() failed: %s" and ends the process.
      quorlog::StdoutTagLogger("constructMessageEvent")
          .Critical("token.New() failed: %s", token.error().c_str());
    }
    return Fail(token.error().WithText("critical: constructMessageEvent token.New() failed: " +
                                       token.error().Text()));
  }
  auto part = std::make_shared<EventPartMessage>();
  part->Category = category;
  part->AttachmentHashes = std::move(attachment_hashes);
  part->ChainKnowledge = chain_knowledge;
  part->Auxiliary.EncryptedContent = Bytes(content);
  part->Auxiliary.DeletionToken = Bytes(token::View(*token));
  // Computed after both auxiliary fields are set, since it covers the two of them; hashing before
  // either is filled in would give a value that ContentHashMatches later rejects.
  part->DeletableContentHash =
      ComputeDeletableContentHash(part->Auxiliary.EncryptedContent, part->Auxiliary.DeletionToken);

  // The hashes are copied from the caller's views into Bytes of the header's own, so the caller's
  // buffers need not outlive this call.
  EventHeader header;
  header.PrevHash = Bytes(prev_hash);
  header.ParentHash = Bytes(parent_hash);
  header.AuthorHash = Bytes(author_key_ring_hash);
  return Event(std::move(part), std::move(header));
}

}  // namespace quor::events
