#pragma once

// What set-channel-read-hwm checks beyond the event rules. Internal to the server.

#include "quorlib/events/bucket.h"
#include "testing/loopback/actions.h"

#include <optional>
#include <string_view>

namespace quor::loopback {

// Run by the intake before the events are verified; nullopt to go on, else the reply: on
// set-channel-read-hwm, a mark naming the message of the device's newest mark in the
// channel is refused 400 "Duplicate entry".
std::optional<Reply> CheckMessageIntake(Call& c, std::string_view action,
                                        const events::EventBucket& events);

}  // namespace quor::loopback
