#pragma once

// What send-message and set-channel-read-hwm check beyond the event rules. Internal to the
// server.

#include "quorlib/events/bucket.h"
#include "testing/loopback/actions.h"

#include <optional>
#include <string_view>

namespace quor::loopback {

// Run by the intake before the events are verified; nullopt to go on, else the reply:
// - send-message with a wrapped deletion or retention policy (categories 10002, 10001):
//   "Push-Notifications" must be standard base64 of a canonical array (a violation);
// - set-channel-read-hwm: a mark naming the message of the device's newest mark in the
//   channel is refused 400 "Duplicate entry".
std::optional<Reply> CheckMessageIntake(Call& c, std::string_view action,
                                        const events::EventBucket& events);

}  // namespace quor::loopback
