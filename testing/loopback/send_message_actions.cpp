/*
 * Checks what a send-message request carries besides its events, and builds the success reply.
 * CheckSendMessage goes from the header's encoding to the accounts it names and then to the hints,
 * comparing with the journal and stopping at the first broken rule. The log entry gets its push
 * targets only when every check has passed.
 */
#include "testing/loopback/send_message_actions.h"

#include "quorlib/events/kind_names.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/hex.h"
#include "testing/loopback/server_state.h"
#include "testing/loopback/wire.h"

namespace quor::loopback {

namespace kinds = events::kinds;

std::optional<Reply> CheckSendMessage(Call& c, const events::EventBucket& events,
                                      const quorhints::ServerHints& hints) {
  auto header = c.req.First("Push-Notifications");
  if (!header) return Violation(c, "Push-Notifications missing");
  auto decoded = DecodeCanonicalBase64(*header);
  if (!decoded) return Violation(c, "Push-Notifications is not standard base64");
  auto ids = util::SplitStringToBeSigned(*decoded);
  // Joining the parts again must give back the same bytes, so a second spelling of the same list
  // is refused.
  if (!ids || util::JoinStringToBeSigned(*ids) != *decoded) {
    return Violation(c, "Push-Notifications is not a canonical array");
  }
  auto hint_of = [&](BytesView hash) -> std::optional<Bytes> {
    const JournalEntry* e = c.s.journal.Find(hash);
    if (e == nullptr) return std::nullopt;
    return e->event.Header.Auxiliary.ServerHint;
  };
  for (BytesView id : *ids) {
    const JournalEntry* e = c.s.journal.Find(id);
    if (e == nullptr || e->kind != kinds::EventPartAccount) {
      return Violation(c, "Push-Notifications names " + util::HexLower(id) +
                              ", which is no known account");
    }
    // A hint that is present but differs from the journal's is reported as missing too.
    if (hints.Get(id) != hint_of(id)) {
      return Violation(c, "hint of notified account " + util::HexLower(id) + " missing");
    }
  }
  for (const events::Event& ev : events) {
    // A message with an empty PrevHash has no predecessor and needs no hint.
    if (ev.EventType() != kinds::EventPartMessage || ev.Header.PrevHash.empty()) continue;
    // A previous message within the same bucket has no hint yet.
    bool in_bucket = false;
    for (const events::Event& other : events) in_bucket |= other.Footer.Hash == ev.Header.PrevHash;
    if (in_bucket) continue;
    // A previous hash the journal does not know is refused with the same text.
    if (auto want = hint_of(ev.Header.PrevHash); !want || hints.Get(ev.Header.PrevHash) != *want) {
      return Violation(c, "hint of previous message " + util::HexLower(ev.Header.PrevHash) +
                              " missing");
    }
  }
  c.log.push_targets.assign(ids->begin(), ids->end());
  return std::nullopt;
}

Reply SendMessageReply(Call& c, const events::EventBucket& stored) {
  // An empty bucket has no last event, so it keeps the bucket form even in this mode.
  if (c.s.send_message_one_event && !stored.empty()) {
    return Reply{200, {}, stored.back().Serialize()};
  }
  return Reply{200, {}, stored.Marshal()};
}

}  // namespace quor::loopback
