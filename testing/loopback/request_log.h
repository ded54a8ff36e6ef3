#pragma once

// The loopback server's record of every request: what arrived, whom it was for, what was
// answered, and which rules of client behaviour it broke.

#include "quorlib/quortime/quortime.h"
#include "quorlib/util/bytes.h"
#include "testing/loopback/exchange.h"
#include "testing/loopback/wire.h"

#include <string>
#include <vector>

namespace quor::loopback {

struct LoggedRequest {
  std::string method;
  std::string target;  // as sent
  QueryList query;     // decoded, in order
  HeaderList headers;  // as they arrived: order, duplicates and empty values kept
  std::string body;
  bool tls = false;
  Bytes account;  // the session's account and device, once known; empty otherwise
  Bytes device;
  int status = 0;     // 0 when no reply head was sent (a drop or a stall)
  std::string fault;  // the scripted outcome that was played ("delay", "drop", ...), if any
  quortime::Time received = quortime::ZeroTime();  // server clock
  quortime::Time answered = quortime::ZeroTime();  // server clock; zero when never answered
  // Client behaviour our rules forbid, each "<what>" (the reply said "test server: <what>").
  std::vector<std::string> violations;
  // send-message: the accounts named in "Push-Notifications", in order.
  std::vector<Bytes> push_targets;
};

// The entries in the order the requests were answered (or given up). Not locked: the
// server guards it.
class RequestLog {
 public:
  void Add(LoggedRequest entry) { entries_.push_back(std::move(entry)); }
  const std::vector<LoggedRequest>& Entries() const { return entries_; }
  // The violations not yet taken, each "<method> <target>: <what>", in order.
  std::vector<std::string> Violations() const;
  // Violations(), which are then considered seen.
  std::vector<std::string> TakeViolations();
  void Clear() {
    entries_.clear();
    seen_ = 0;
  }

 private:
  std::vector<LoggedRequest> entries_;
  size_t seen_ = 0;  // entries whose violations were taken
};

}  // namespace quor::loopback
