#pragma once

// HTTPTaskArgs: the description of one server action that Transporter::NewForegroundTask
// turns into one foreground request with a container body. The caller owns the value and
// everything it points to; NewForegroundTask fills the container it is given (events, hints,
// JSON fields) and only reads the rest.

#include "quorlib/events/bucket.h"
#include "quorlib/events/event.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/util/bytes.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace quor::container {
class Container;
}
namespace quor::client_backend {
class ClientBackend;
}

namespace quor::transport {

// The name of a server action: the last part of its address.
using APIMethod = std::string;

struct HTTPTaskArgs {
  APIMethod API;
  // "GET" or "POST".
  std::string Method;
  // True: a plain action (address ".../action/<API>", no hints gathered from the store);
  // false: an account action (".../action/account/<API>").
  bool Action = false;
  // When not empty, "Org-Identifier" is sent: standard base64 of the hash id followed
  // directly by its server hint.
  Bytes OrgHashID;
  Bytes OrgServerHint;
  // When not empty, "Channel-Identifier" is sent, in the same form.
  Bytes ChannelHashID;
  Bytes ChannelServerHint;
  // A prepared container to fill and send; null for a fresh empty one.
  container::Container* Container = nullptr;
  // Events to send.
  events::EventBucket EventBucket;
  // One more event, sent after the bucket; null for none.
  const events::Event* Event = nullptr;
  // Further request headers (for example "Server-Hints").
  std::map<std::string, std::string> ExtraHeaders;
  // Query parameters, one value each.
  std::map<std::string, std::string> ExtraParams;
  // Rows or events whose hash and server hint join the container's hints.
  std::vector<const quorhints::GetHasherGetServerHinter*> ExtraHints;
  // Named values stored in the container as JSON.
  std::map<std::string, nlohmann::json> JSON;
  // The store that supplies the server hints of what the events refer to; needed when
  // Action is false and there are events.
  client_backend::ClientBackend* Backend = nullptr;
};

}  // namespace quor::transport
