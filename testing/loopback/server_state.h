#pragma once

// Everything the loopback server knows, under its one lock. Internal to the server.

#include "testing/loopback/directory.h"
#include "testing/loopback/faults.h"
#include "testing/loopback/journal.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/request_log.h"
#include "testing/loopback/sessions.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quor::loopback {

// A poll reply awaiting its acknowledgement.
struct PendingAck {
  Bytes device;
  std::vector<size_t> events;  // journal indices
};

struct ServerState {
  explicit ServerState(LoopbackOptions opts)
      : options(std::move(opts)), journal(options.host, options.clock) {}

  const LoopbackOptions options;

  std::mutex mu;  // guards everything below
  // Notified when events are accepted and when the server stops: held polls, delays and
  // stalls wait on it.
  std::condition_variable changed;
  bool stopping = false;
  Journal journal;
  Directory directory;
  SessionTable sessions;
  FaultScript faults;
  RequestLog log;
  std::map<std::string, std::string> rendezvous;  // slot -> payload
  std::map<std::string, PendingAck> acks;         // Ack-Token -> reply
  uint64_t counter = 0;                           // the last Delta or Ack-Token given
  size_t held_polls = 0;                          // polls waiting for events now
  // Named byte entries for the next poll reply (AddPollEntries), in the order added.
  std::vector<std::pair<std::string, Bytes>> poll_entries;
  std::vector<events::Event> poll_events;  // AddPollEvent, in the order added
  bool messages_first = false;             // SendMessagesFirst

  // The current server time.
  quortime::Time Now() const { return options.clock ? options.clock() : quortime::now(); }
  // A fresh decimal counter text (Delta and Ack-Token values).
  std::string NextCounter() { return std::to_string(++counter); }
};

}  // namespace quor::loopback
