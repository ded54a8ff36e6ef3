#pragma once

// The message rules of the loopback server: what a send-message request must carry besides
// its events, and the form of its reply. Internal to the server.

#include "quorlib/events/bucket.h"
#include "quorlib/quorhints/hints.h"
#include "testing/loopback/actions.h"

#include <optional>

namespace quor::loopback {

// What is wrong with a send-message request whose events the rules took, as a violation, or
// nullopt: "Push-Notifications" must be the standard base64 of a canonical array of known
// account ids (the empty array for none), and the container's hints must hold the server
// hint of each message's previous message and of each notified account. The notified
// accounts go to the request's log entry. (The identifier headers are checked with the
// organisation rules.)
std::optional<Reply> CheckSendMessage(Call& c, const events::EventBucket& events,
                                      const quorhints::ServerHints& hints);

// The 200 reply of send-message with the stored copies of its events: the bucket, or, when
// the test asked for it (LoopbackServer::SetSendMessageReply), the last event alone.
Reply SendMessageReply(Call& c, const events::EventBucket& stored);

}  // namespace quor::loopback
