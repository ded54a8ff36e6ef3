/*
 * Looks at a request's events before they are verified. On send-message it asks for a well-formed
 * header when the bucket holds certain message categories; on set-channel-read-hwm it compares
 * each mark with the journal. Nothing is changed here: an empty result lets the request go on, a
 * reply ends it.
 */
#include "testing/loopback/message_actions.h"

#include "quorlib/events/categories.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/message.h"
#include "quorlib/util/canonical.h"
#include "testing/loopback/wire.h"

namespace quor::loopback {
namespace {

bool WrappedNotice(const events::Event& ev) {
  const auto* m = ev.As<events::EventPartMessage>();
  return m != nullptr && (m->Category == events::MessageCategoryMessageDeletion ||
                          m->Category == events::MessageCategoryChannelRetentionPolicy);
}

std::optional<Reply> CheckPushNotifications(Call& c) {
  auto header = c.req.First("Push-Notifications");
  if (!header) return Violation(c, "Push-Notifications missing");
  auto list = DecodeCanonicalBase64(*header);
  if (!list) return Violation(c, "Push-Notifications is not standard base64");
  // Splitting and joining again must give back the same bytes, so a list that splits but is not in
  // canonical form is turned away too.
  auto parts = util::SplitStringToBeSigned(*list);
  if (!parts || util::JoinStringToBeSigned(*parts) != *list) {
    return Violation(c, "Push-Notifications is not a canonical array");
  }
  return std::nullopt;
}

// The device's newest mark in the channel names the same message.
bool RepeatsNewestMark(const Journal& journal, const events::Event& ev,
                       const events::EventPartChannelHWM& mark) {
  const auto& entries = journal.entries();
  // Newest first, so this device's latest mark in the channel decides. After marks on A and then
  // B, a new mark on A passes and another on B is a repeat.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->channel != ev.Header.ParentHash) continue;
    const auto* older = it->event.As<events::EventPartChannelHWM>();
    if (older == nullptr || older->Device != mark.Device) continue;
    return older->Message == mark.Message;
  }
  return false;
}

}  // namespace

std::optional<Reply> CheckMessageIntake(Call& c, std::string_view action,
                                        const events::EventBucket& events) {
  if (action == "send-message") {
    for (const events::Event& ev : events) {
      // The header belongs to the whole request, so the first notice found settles the answer.
      if (WrappedNotice(ev)) return CheckPushNotifications(c);
    }
  } else if (action == "set-channel-read-hwm") {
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
