#pragma once

// Scripted outcomes: what the loopback server does with the next requests of an action
// instead of, or before, serving them. Each action (its method and its path below
// "quor/api/1.0", ids in the path generalised, see ActionKey) has a queue of outcomes; a
// request takes the head of its action's queue, and an outcome meant for n requests stays
// at the head until n requests have taken it.

#include "quorlib/util/bytes.h"
#include "testing/loopback/exchange.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace quor::loopback {

// How a reshaping outcome changes the real handler's reply. The event changes apply to a
// body in the event-bucket form (a canonical array of serialized events), in this order:
// the cut, the replacements (places after the cut), the appended events; a body that is
// not such an array is left as it is. Header changes apply to any reply.
struct Reshape {
  std::optional<size_t> keep_events;       // cut the bucket to its first n events
  std::map<size_t, Bytes> replace_events;  // serialized events, by zero-based place
  std::vector<Bytes> append_events;        // serialized events
  // Last: the body becomes the bucket's first event alone, serialized (the one-event form).
  bool first_event_alone = false;
  std::vector<std::string> remove_headers;  // every value of these names goes
  HeaderList set_headers;  // each replaces every value of its name (or is added)
};

// `reply` changed as `shape` says.
Reply ApplyReshape(const Reshape& shape, Reply reply);

struct Fault {
  enum class Kind {
    kReply,     // answer `reply` instead of the real handler
    kDelay,     // wait `delay`, then the real handler
    kDrop,      // close the connection before any byte of the reply
    kTruncate,  // send the head and `keep_body_bytes` of the body, then close
    kStall,     // never answer; the connection is held until the server stops
    kReshape,   // run the real handler, then change its reply as `reshape` says
    kHold,      // wait until the test releases it (ReleaseHeld), then the real handler
    kLose,      // call `call`, then close the connection: the request is never served
    kCallAfter, // run the real handler, call `call`, then send the handler's reply
  };
  Kind kind = Kind::kReply;
  // kReply: the reply. kTruncate: the reply to cut short, or status 0 for the real
  // handler's reply.
  Reply reply;
  std::chrono::milliseconds delay{0};
  // kTruncate: body bytes sent before the close. The head always announces more bytes than
  // are sent, also for an empty body.
  size_t keep_body_bytes = 0;
  // kReshape: the changes.
  Reshape reshape;
  // kLose, kCallAfter: what the test does at that moment (such as killing the client). It
  // runs with the server's lock held, so that no other request is served meanwhile; it
  // must not call the server.
  std::function<void()> call;
  // How many requests the outcome applies to (at least 1).
  int times = 1;

  static Fault Answer(int status, HeaderList headers = {}, std::string body = {});
  static Fault Delay(std::chrono::milliseconds delay);
  static Fault Drop();
  // The real handler's reply cut after `keep_body_bytes` body bytes.
  static Fault Truncate(size_t keep_body_bytes);
  // `reply` cut after `keep_body_bytes` body bytes.
  static Fault TruncateReply(Reply reply, size_t keep_body_bytes);
  static Fault Stall();
  // The real handler's reply, reshaped.
  static Fault Reshaped(Reshape reshape);
  // The real handler, once the test has released the request (LoopbackServer::ReleaseHeld):
  // what others do meanwhile is served first.
  static Fault Hold();
  // `call` as the request arrives, before anything of it is served; then the connection
  // closes without a reply and the request is lost, as when its sender dies before it is
  // read.
  static Fault Lose(std::function<void()> call);
  // The real handler, then `call` before its reply is sent (what the request changed stands;
  // a sender killed by `call` never learns of it); then the reply.
  static Fault CallAfter(std::function<void()> call);
  // The same outcome for `n` requests.
  Fault Times(int n) && {
    times = n;
    return std::move(*this);
  }
  // "reply", "delay", "drop", "truncate", "stall", "reshape", "hold", "lose" or "call-after",
  // for the request log.
  std::string_view Name() const;
};

// The key of an action: "<method> <path>", the path below "quor/api/1.0/" with each id
// segment replaced by "*" ("rendezvous/<slot>" is "rendezvous/*"; every segment after
// "files" is an id).
std::string ActionKey(std::string_view method, std::string_view path);

// The queues of scripted outcomes by action key. Not locked: the server guards it.
class FaultScript {
 public:
  // Appends `fault` to the queue of `action_key`.
  void Add(const std::string& action_key, Fault fault);
  // The outcome for the next request of `action_key`, or nullopt to serve it normally.
  std::optional<Fault> Take(const std::string& action_key);
  // Outcomes not yet taken, over all actions.
  size_t Pending() const;
  void Clear() { queues_.clear(); }

 private:
  std::map<std::string, std::deque<Fault>, std::less<>> queues_;
};

}  // namespace quor::loopback
