// Message and deletion events.

#include "quorlib/events/message.h"

#include "quorapp/construct/construct.h"
#include "quorapp/construct/finalize.h"
#include "quorlib/events/message_deletion.h"

namespace quor::construct {

// The part and header are assembled by events::ConstructMessageEvent, and only the finalizing is
// done here. The author_hash passed in need not be the final one: given an empty hash, the
// finished event still carries the own key ring.
Result<events::Event> MessageEvent(events::Backend& backend, BytesView author_hash,
                                   events::MessageCategory category,
                                   events::ChainKnowledge chain_knowledge,
                                   BytesView encrypted_content,
                                   std::vector<Bytes> attachment_hashes, BytesView parent_hash,
                                   BytesView prev_hash) {
  // With the flag set, a failing random source ends the process instead of returning.
  QUOR_TRY_ASSIGN(
      events::Event ev,
      events::ConstructMessageEvent(author_hash, category, chain_knowledge, encrypted_content,
                                    std::move(attachment_hashes), parent_hash, prev_hash, true));
  // Has to come last, because a change to the event after signing would no longer match its hash.
  return Finalized(std::move(ev), backend);
}

// PrevHash is left empty, as a deletion refers to messages through its list. The hashes are taken
// by value and moved into the part, which then owns them.
Result<events::Event> DeleteMessagesEvent(events::Backend& backend, BytesView parent_hash,
                                          events::MessageCategory category,
                                          std::vector<Bytes> message_hashes) {
  auto part = std::make_shared<events::EventPartMessageDeletion>();
  part->Category = category;
  part->Messages = std::move(message_hashes);
  events::Event ev(std::move(part));
  ev.Header.ParentHash = Bytes(parent_hash);
  return Finalized(std::move(ev), backend);
}

}  // namespace quor::construct
