#pragma once

// Everything the loopback server knows, under its one lock. Internal to the server.

#include "quorlib/hasher/sha.h"
#include "testing/loopback/creation.h"
#include "testing/loopback/directory.h"
#include "testing/loopback/faults.h"
#include "testing/loopback/identity_state.h"
#include "testing/loopback/journal.h"
#include "testing/loopback/ldap.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/request_log.h"
#include "testing/loopback/sessions.h"
#include "testing/loopback/visibility.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quor::loopback {

// An attachment body registered with new-attachment, and what of it the server holds.
struct FileUpload {
  Bytes account;   // the uploader
  Bytes org;       // the organisation's hash id
  int64_t length = 0;
  hasher::Sha256Digest digest{};
  std::string held;  // the bytes held, from offset 0
  bool complete = false;
  // The range the next HEAD claims to hold instead of `held` (a fault), or -1.
  int64_t claim = -1;
};

// A poll reply awaiting its acknowledgement.
struct PendingAck {
  Bytes device;
  std::vector<size_t> events;  // journal indices
};

// The key of an attachment in ServerState::files: its organisation's server hint and its id.
inline std::string FileKey(BytesView org_hint, BytesView id) {
  return std::to_string(org_hint.size()) + ":" + std::string(org_hint) + std::string(id);
}

struct ServerState {
  explicit ServerState(LoopbackOptions opts)
      : options(std::move(opts)),
        exchange_hold(options.exchange_hold),
        journal(options.host, options.clock) {}

  const LoopbackOptions options;

  std::mutex mu;  // guards everything below
  // Notified when events are accepted and when the server stops: held polls, delays and
  // stalls wait on it.
  std::condition_variable changed;
  bool stopping = false;
  // options.exchange_hold until a test sets another (SetExchangeHold).
  std::chrono::milliseconds exchange_hold;
  Journal journal;
  VisibleSets visible;  // of the journal, by account
  Directory directory;
  Creations creations;
  // Organisation preferences by organisation id, and the organisations whose whole map
  // each account's next poll reply carries (set-org-preferences).
  std::map<Bytes, std::map<std::string, std::string>, std::less<>> org_preferences;
  std::map<Bytes, std::set<Bytes>, std::less<>> pending_org_preferences;
  IdentityState identity;  // account locks and preferences
  SessionTable sessions;
  FaultScript faults;
  RequestLog log;
  std::map<std::string, std::string> rendezvous;  // slot -> payload
  std::map<std::string, PendingAck> acks;         // Ack-Token -> reply
  uint64_t counter = 0;                           // the last Delta or Ack-Token given
  size_t held_polls = 0;                          // polls waiting for events now
  Reply update_check{204, {}, {}};                // the reply of action/update-check
  std::map<std::string, Reply> archives;          // name -> reply of GET /archives/<name>
  std::map<std::string, FileUpload> files;        // FileKey(org hint, id) -> upload
  // Named byte entries for the next poll reply (AddPollEntries), in the order added.
  std::vector<std::pair<std::string, Bytes>> poll_entries;
  std::vector<events::Event> poll_events;  // AddPollEvent, in the order added
  // Events for the next poll reply of one account's devices only (secure exchanges), by
  // account hash, in the order added; handed on unstored.
  std::vector<std::pair<Bytes, events::Event>> account_poll_events;
  LdapState ldap;  // directory logins
  bool messages_first = false;             // SendMessagesFirst
  bool send_message_one_event = false;     // SetSendMessageReply
  // Fault::Hold: requests held now, and how often ReleaseHeld has been called.
  size_t held_requests = 0;
  uint64_t hold_releases = 0;
  std::string retry_after;                        // Retry-After of a GET's 204, if any
  // The "server-day" value of each account's next poll reply (AddServerDay).
  std::map<Bytes, uint64_t, std::less<>> server_days;

  // The current server time.
  quortime::Time Now() const { return options.clock ? options.clock() : quortime::now(); }
  // A fresh decimal counter text (Delta and Ack-Token values).
  std::string NextCounter() { return std::to_string(++counter); }
};

}  // namespace quor::loopback
