#pragma once

// The HTTP server of the endpoint: accepts connections from a StoppableListener and
// serves each connection on a task of its own (a method may block for minutes), the
// requests of one connection one after the other, with keep-alive. A request whose
// handler asks for it becomes a websocket connection.
//
// What a connection may hold is bounded (ServerLimits): the connections served at once,
// the bytes of bodies being read, the wait for a request, the time a request head, a
// body and a reply may take, and the wait for a websocket's first message. A call in
// progress is never timed: a method may wait as long as it needs. When the connections
// or the body bytes are all taken, a connection that has not shown the process token
// makes room (the rules: room_rules.h).

#include "quorappglue/glue/body_room.h"
#include "quorappglue/glue/http_handler.h"
#include "quorappglue/glue/room_rules.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorerr/error.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace boost::asio {
class io_context;
}

namespace quor::glue {

// The largest request body read: JSON requests carry attachment bytes inline as base64
// (128 MiB of body carries files of up to 96 MiB).
// A larger body is answered with 413 and the connection closed.
inline constexpr uint64_t kMaxRequestBodyBytes = 128ull * 1024 * 1024;
// The largest request head (request line and headers); larger ones get 431.
inline constexpr uint32_t kMaxRequestHeaderBytes = 64 * 1024;
// The most fields a request head may have; more get 431. A field takes some ten times its
// bytes once parsed, and a head of tiny fields would cost that for as long as its body
// takes to arrive.
inline constexpr size_t kMaxRequestHeaderFields = 100;
// The largest websocket message read.
inline constexpr uint64_t kMaxWebsocketMessageBytes = 1024 * 1024;

// Connections served at once, unless the open-file limit allows fewer (ConnectionsWithin).
// When they are all taken, a new connection takes the place of one that has not shown the
// token (see Serve).
inline constexpr size_t kMaxConnections = 512;
// The bytes of request bodies being read and handled, across all connections: without
// this, connections that have not shown the token could hold the body limit each. A body
// takes of it as its bytes arrive (with as much again as came before, up to kBudgetStep
// ahead, never past its declared length), and gives it back once its request has been
// handled or refused, or at once when its connection is closed for room. A websocket's
// first message, read before its token has been looked at, takes of it the same way until
// the handler has it. When a part does
// not fit, a body that has not shown the token is closed to make room (see Serve); when
// there is none, the request is refused with 503 and its connection closed.
inline constexpr uint64_t kBodyBudgetBytes = 256ull * 1024 * 1024;
inline constexpr uint64_t kBudgetStep = 1024 * 1024;
// The rooms kept for the next bodies (BodyRooms), with the bodies being read, hold at most
// this share of the body budget (a half), and their address space at most kKeptRoomSpace
// budgets: a chunked body's room is the body limit's size whatever it holds.
inline constexpr uint64_t kKeptRoomShare = 2;
inline constexpr uint64_t kKeptRoomSpace = 2;
// Descriptors left to the rest of the process (log files, databases, attachments) when
// the connection limit is worked out from the open-file limit.
inline constexpr uint64_t kDescriptorsKept = 128;
// A connection whose request head has not all arrived this long after its first byte is
// closed. Empty lines before a request line are not its bytes: they come under the idle
// limit.
inline constexpr std::chrono::milliseconds kRequestHeadTimeout{30'000};
// A connection whose request body has not all arrived this long after its head, and
// beyond that as long as the bytes that did arrive would take at kBodyMinRate, is closed.
inline constexpr std::chrono::milliseconds kBodyTimeout{30'000};
inline constexpr uint64_t kBodyMinRate = 1024 * 1024;  // bytes a second
// A connection whose reply (or websocket message) has not all been sent this long after
// the send began, and beyond that as long as the bytes sent would take at kReplyMinRate,
// is closed: the peer does not read.
inline constexpr std::chrono::milliseconds kReplyTimeout{30'000};
inline constexpr uint64_t kReplyMinRate = 1024 * 1024;  // bytes a second
// The most reply bytes the system holds for a peer beyond what the peer has taken: a write
// past them waits, without progress, until the peer reads. Left to itself the system takes
// megabytes, so that a peer that sends calls and reads none of their replies would be
// answered thousands of times, each a sign of progress, before any write waited.
inline constexpr int kUnsentReplyBytes = 16 * 1024;
// A connection on which no byte of a request arrives this long (between keep-alive
// requests, or after it opened) is closed; empty lines meanwhile do not extend it.
inline constexpr std::chrono::milliseconds kIdleTimeout{120'000};
// A websocket connection whose first message has not arrived this long after its opening
// is closed.
inline constexpr std::chrono::milliseconds kFirstMessageTimeout{30'000};
// A connection accepted less than this long ago makes room for a new one only when no
// older connection could (room_rules.h, rule 3): the time a client takes from its connect
// to the first bytes of its call, on a machine too loaded to give it the processor.
inline constexpr std::chrono::milliseconds kNewConnectionGrace{1'000};
// The longest wait for the peer's answer to our websocket close frame.
inline constexpr std::chrono::milliseconds kWebsocketCloseTimeout{5'000};

// The server's limits; the program may set others at start (tests set them short).
struct ServerLimits {
  size_t max_connections = kMaxConnections;
  uint64_t body_budget = kBodyBudgetBytes;
  std::chrono::milliseconds head_timeout = kRequestHeadTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  uint64_t body_min_rate = kBodyMinRate;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  uint64_t reply_min_rate = kReplyMinRate;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds first_message_timeout = kFirstMessageTimeout;
  std::chrono::milliseconds new_connection_grace = kNewConnectionGrace;
  // How long a body's room kept for the next body may go unused (BodyRooms).
  std::chrono::milliseconds room_idle = kBodyRoomIdle;
  // What the grace of a new connection and the kept rooms' idleness are measured with.
  std::shared_ptr<Clock> clock = SystemClock();
  // For tests: runs on a connection's task when its wait for a request has taken bytes,
  // before it looks at them, where a busy machine may keep the task from running.
  std::function<void()> pause_after_wait;
  // For tests: runs in the making of room for a new connection between the look at the
  // connections' progress and the choice, where a busy machine may keep it from running.
  std::function<void()> choosing_room;
  // For tests: runs in the making of room between the look at a connection's stage and the
  // swap that holds it while it is decided on, where its own task may move it meanwhile.
  std::function<void()> holding_for_room;
  // For tests: runs on a connection's task when a request whose bytes came in more than one
  // read has arrived whole, before its handling begins, where a busy machine may keep the
  // task from running.
  std::function<void()> whole_after_reads;
  // For tests: runs on a connection's task when a request's handler has returned, before
  // its reply is sent, where a busy machine may keep the task from running.
  std::function<void()> before_reply;
};

// How many connections to serve at once under an open-file limit of `max_files`:
// `wanted`, but never more than half of the descriptors beyond kDescriptorsKept (each
// connection holds one socket), and at least 1.
size_t ConnectionsWithin(size_t wanted, uint64_t max_files);

class HttpServer {
 public:
  // `handler` must outlive the server and every connection task.
  explicit HttpServer(HttpHandler& handler, ServerLimits limits = {});
  // Waits for the connection tasks after shutting their sockets down (CloseConnections).
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections until accepting fails for good; returns that error:
  // StoppedError after listener.Stop(), otherwise the accept's failure. Temporary accept
  // failures are retried after a growing pause (5 ms up to 1 s).
  //
  // When max_connections are being served, a new connection makes room by closing the
  // connection that has gone longest without progress (no byte read and none written)
  // among those that have not shown the process token, those accepted less than
  // new_connection_grace ago after every older one (and the first accepted of them
  // first); a body part that does not fit in the body budget closes a connection that
  // holds some of it and has not shown the token, whatever its progress (one that holds more
  // than the body asking, unless that body has shown the token). A connection whose last
  // request showed the token is kept until its next request turns out not to show it. The
  // rules are room_rules.h. A connection waiting for a request
  // is passed over once the system has received bytes of its next request, whether its
  // task has taken them or not, and its wait is over only when its task needs more bytes
  // or has the request whole. The first bytes of each body are shown to the handler as
  // they arrive (HttpHandler::PeekToken), so that a call that sends the token first is
  // spared from then on. A connection closed for room has its request's stop requested
  // and its body bytes given back at once; a request it had taken whole is not answered,
  // and its connection is reset so that its client sends it again. When there is no
  // connection to close, or the new one's task cannot be started, the new connection is
  // closed at once. Both are logged with the peer's address. Connections being served are
  // not waited for.
  Error Serve(stoppable_listener::StoppableListener& listener);

  // Requests stop of every call in progress (the stop token of their requests), shuts
  // every open connection down and waits until their tasks have ended. For tests and
  // benchmarks; the program's stop does not wait for connections.
  void CloseConnections();

  // The number of connections being served.
  size_t OpenConnections();
  // Of those, the ones waiting for a request.
  size_t WaitingConnections();
  // Of those, the ones kept after a request that showed the token (room_rules.h, rule 1).
  size_t KeptConnections();
  // The bytes of the body budget taken.
  uint64_t BodyBytes() const { return body_bytes_.load(std::memory_order_relaxed); }
  // Of those, the ones that the connections being served hold: a part of a body is taken of
  // the budget a moment before its connection holds it (what room is made by).
  uint64_t HeldBodyBytes();
  // The rooms of the bodies: those kept for the next bodies, and what they hold.
  const BodyRooms& Rooms() const { return rooms_; }

 private:
  // A connection being served. Its task marks its states without the server's lock, by
  // compare-and-swap, so that Serve (or a body that needs room) can close it only in a
  // state that allows it. Each has a cache line of its own: the tasks mark it on every
  // request.
  struct alignas(64) Connection {
    using Stage = room::Stage;
    // When it last made progress: FdStream::Now() after a read that brought bytes, before
    // a send, at its claim back from a wait, and when it was accepted.
    std::atomic<uint64_t> progress{0};
    std::atomic<Stage> stage{Stage::kWaiting};
    // Its last request showed the token, and its next has not shown that it is without
    // (room_rules.h, rule 1). Set by its task only in kShown, before it moves on.
    std::atomic<bool> kept{false};
    // Of the body budget, what it holds; with kReleased once the budget has had it back
    // from the connection's closing for room (what its task takes of the budget after
    // that goes back at once, and the connection never holds it).
    static constexpr uint64_t kReleased = 1ull << 63;
    std::atomic<uint64_t> charged{0};
    // The socket's bytes its task had taken when it began to wait (stored before the move
    // to kWaiting, whose order makes it seen).
    std::atomic<uint64_t> taken_at_wait{0};
    // Requested when it is closed for room and when the server halts: the stop token of its
    // requests and websocket.
    std::stop_source stop;
    bool closed_for_room = false;  // guarded by mu_
    // When it was accepted (by ServerLimits::clock), and its place among the accepted
    // (higher for a later one); set before its task starts.
    Clock::time_point accepted;
    uint64_t accepted_order = 0;
  };
  // A connection closed to make room, for the log.
  struct Victim {
    std::string peer;
    uint64_t still_ns;  // how long it had gone without progress
    const char* state;  // what it was doing
    std::stop_source stop;  // to be requested once mu_ is released
    uint64_t held;          // of the body budget, given back
  };

  // The task's moves: to `to` from a stage in `from` (a set of bits 1 << stage); a
  // connection in another stage stays where it is. False when the connection has been
  // closed for room (its task ends). Waits while the connection's closing is decided.
  static bool Move(Connection& c, uint32_t from, Connection::Stage to);
  // Takes `bytes` of the budget for `c` that TryReserveBody has had: false, and gives
  // them back, when `c` has been closed for room meanwhile.
  bool Charge(Connection& c, uint64_t bytes);
  // Whether a request has come on the waiting connection `c` (socket `fd`): bytes the
  // system received beyond those its task had taken when it began to wait.
  static bool RequestArrived(int fd, const Connection& c);

  // Closes, to make room for `need`, the connection that the rules (room_rules.h) choose,
  // skipping `self`: gives its body bytes back and shuts it down. One that makes progress
  // while this decides is passed over (unless it is within its grace), and so is one
  // within its grace behind an older one that did, unless `moving_too`. Needs mu_. When
  // none is closed, `passed` (if given) tells why each was passed over.
  struct Passed {
    size_t shown = 0;    // it has shown the token, is kept after it, or is being closed
    size_t arrived = 0;  // waiting, a request has come
    size_t moved = 0;    // it made progress while Serve decided
  };
  std::optional<Victim> CloseForRoomLocked(room::Need need, const Connection* self,
                                           Passed* passed = nullptr, bool moving_too = false);

  // The body budget (ServerLimits::body_budget). Reserve takes `bytes` of it for `c`
  // (making room when it has none left), false when they cannot be had; Release gives
  // them back (unless the budget has had them back at the connection's closing).
  bool TryReserveBody(uint64_t bytes);
  bool ReserveBody(Connection& c, uint64_t bytes);
  void ReleaseBody(Connection& c, uint64_t bytes);

  void ServeConnection(int fd, Connection& c);

  HttpHandler& handler_;
  const ServerLimits limits_;
  // Serves the websocket library's timer objects of every connection; never run.
  const std::unique_ptr<boost::asio::io_context> ioc_;
  // The bodies' rooms, kept while what the budget leaves holds them.
  BodyRooms rooms_;
  Signal halt_;  // closed by CloseConnections; the stop token of every request
  std::mutex mu_;  // guards open_, closed_for_room_ and last_accepted_
  std::condition_variable all_closed_;
  std::map<int, std::unique_ptr<Connection>> open_;  // by socket, the running tasks
  size_t closed_for_room_ = 0;    // of open_, those closed to make room
  uint64_t last_accepted_ = 0;    // the progress Serve gave the last connection it took
  // Of the body budget, what is taken. Every request with a body takes of it and gives
  // back: it has the last cache line of the object (aligned, so padded) to itself.
  alignas(64) std::atomic<uint64_t> body_bytes_{0};
};

}  // namespace quor::glue
