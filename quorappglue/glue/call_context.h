#pragma once

// What a method of the RPC endpoint is given besides its arguments: its session, the
// configuration registry, a stop token and its client's connection. One context is made per
// call and lives for that call only.

#include "quorappglue/glue/hang_up_watch.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quor::glue {

// One session of the session registry: its application object and notification queue.
// Defined with the registry; the endpoint handles sessions by pointer only.
class Session;
// The session registry (session_registry.h).
class SessionRegistry;

// Finds sessions for the session check. Implemented by the session registry.
class SessionLookup {
 public:
  virtual ~SessionLookup() = default;
  // The session registered under `id` (never called with 0 or less), or nullptr. Sessions
  // are never removed, so the pointer stays valid for the life of the process. Called by
  // many request tasks at once.
  virtual Session* Find(int64_t id) const = 0;
};

// The process's configuration registry (quorlib/config) as methods reach it: through their
// context, so that what a method depends on shows in its signature. Safe from any task.
class ConfigRegistry {
 public:
  // Stores `value` under `key`, replacing an earlier value; no environment override.
  void Set(std::string_view key, std::string_view value);
  // The value under `key`, or nullopt when it was never set.
  std::optional<std::string> Get(std::string_view key) const;
};

// What a call can learn of its client's connection.
struct ClientLink {
  // True once the client has gone away (closed its connection); null when the server
  // cannot tell. A method that takes something for its client (a notification) asks it
  // before it hands the thing over, so that nothing is lost on a dead connection.
  std::function<bool()> gone;
  // Starts watching the connection for the client's hang-up; null when the server cannot
  // watch. A method that waits for something else (a notification) watches, so that its
  // wait ends, and the connection's slot is freed, once its client has gone.
  std::function<HangUpWatch()> watch;
};

struct CallContext {
  // The session of a method whose record carries a `SessionID`, set by the session check
  // before the method runs; null for the methods without a session number.
  Session* session = nullptr;
  // The configuration registry; never null while a method runs.
  ConfigRegistry* config = nullptr;
  // Requested when the call should give up: the server is shutting its connections down.
  // A method that waits (for a notification, a transfer, a search) watches it.
  std::stop_token stop;
  // Where the session check looks session numbers up. Null while the process has no
  // session registry: every session number is then unknown.
  const SessionLookup* sessions = nullptr;
  // The session registry, for the methods that make sessions or read and store their
  // notification queues; null in tests of the endpoint alone.
  SessionRegistry* registry = nullptr;
  // The connection of the call's client.
  ClientLink client;
};

}  // namespace quor::glue
