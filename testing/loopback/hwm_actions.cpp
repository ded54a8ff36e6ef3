/*
 * Searches the journal from its newest entry backwards to refuse a read mark that repeats the
 * device's latest one in the same channel, and lets other actions through.
 */
#include "testing/loopback/hwm_actions.h"

#include "quorlib/events/channel_hwm.h"

namespace quor::loopback {
namespace {

// The device's newest mark in the channel names the same message.
bool RepeatsNewestMark(const Journal& journal, const events::Event& ev,
                       const events::EventPartChannelHWM& mark) {
  const auto& entries = journal.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->channel != ev.Header.ParentHash) continue;
    const auto* older = it->event.As<events::EventPartChannelHWM>();
    // Marks of other devices are passed over, so two devices may mark the same message.
    if (older == nullptr || older->Device != mark.Device) continue;
    // Only the newest mark counts: after marks on A and then B, a mark on A passes, while A
    // directly after A is refused.
    return older->Message == mark.Message;
  }
  return false;
}

}  // namespace

std::optional<Reply> CheckMessageIntake(Call& c, std::string_view action,
                                        const events::EventBucket& events) {
  if (action == "set-channel-read-hwm") {
    for (const events::Event& ev : events) {
      const auto* mark = ev.As<events::EventPartChannelHWM>();
      if (mark != nullptr && RepeatsNewestMark(c.s.journal, ev, *mark)) {
        return Refusal(400, "Duplicate entry");
      }
    }
  }
  return std::nullopt;
}

}  // namespace quor::loopback
