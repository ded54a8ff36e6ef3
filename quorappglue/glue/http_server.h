#pragma once

// The HTTP server of the endpoint: accepts connections from a StoppableListener and
// serves each connection on a task of its own (a method may block for minutes), the
// requests of one connection one after the other, with keep-alive. A request whose
// handler asks for it becomes a websocket connection.
//
// What a connection may hold is bounded: the connections served at once, the wait for a
// request and for its head, and the wait for a websocket's first message (ServerLimits).
// A call in progress is never timed: a method may wait as long as it needs.

#include "quorappglue/glue/http_handler.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorerr/error.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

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
// The largest websocket message read.
inline constexpr uint64_t kMaxWebsocketMessageBytes = 1024 * 1024;

// Connections served at once, unless the open-file limit allows fewer (ConnectionsWithin).
// When they are all taken, a new connection takes the place of the one that has waited
// longest for a request (see Serve).
inline constexpr size_t kMaxConnections = 512;
// The bytes of request bodies being read, across all connections. A body that would pass
// it is refused with 503 before it is read (a chunked one when its next part would pass
// it), and its connection closed: without this, connections that have not shown the token
// could hold the body limit each.
inline constexpr uint64_t kBodyBudgetBytes = 256ull * 1024 * 1024;
// Descriptors left to the rest of the process (log files, databases, attachments) when
// the connection limit is worked out from the open-file limit.
inline constexpr uint64_t kDescriptorsKept = 128;
// A connection whose request head has not all arrived this long after its first byte is
// closed.
inline constexpr std::chrono::milliseconds kRequestHeadTimeout{30'000};
// A connection on which no byte of a request arrives this long (between keep-alive
// requests, or after it opened) is closed; so is one whose body stops arriving for as long.
inline constexpr std::chrono::milliseconds kIdleTimeout{120'000};
// A websocket connection whose first message has not arrived this long after its opening
// is closed.
inline constexpr std::chrono::milliseconds kFirstMessageTimeout{30'000};
// The longest wait for the peer's answer to our websocket close frame.
inline constexpr std::chrono::milliseconds kWebsocketCloseTimeout{5'000};

// The server's limits; the program may set others at start (tests set them short).
struct ServerLimits {
  size_t max_connections = kMaxConnections;
  uint64_t body_budget = kBodyBudgetBytes;
  std::chrono::milliseconds head_timeout = kRequestHeadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds first_message_timeout = kFirstMessageTimeout;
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
  // failures are retried after a growing pause (5 ms up to 1 s). When max_connections are
  // being served, a new connection makes room by closing the connection that has waited
  // longest for the first byte of a request (a fresh one, or a kept-alive one between
  // requests); one in the middle of a request, a call in progress (such as a waiting
  // "WaitForNotification") and a websocket are never closed for it. When there is no such
  // connection, or its task cannot be started, the new connection is closed at once. Both
  // are logged with the peer's address. Connections being served are not waited for.
  Error Serve(stoppable_listener::StoppableListener& listener);

  // Requests stop of every call in progress (the stop token of their requests), shuts
  // every open connection down and waits until their tasks have ended. For tests and
  // benchmarks; the program's stop does not wait for connections.
  void CloseConnections();

  // The number of connections being served.
  size_t OpenConnections();

 private:
  // The body budget (ServerLimits::body_budget): Reserve takes `bytes` of it, false when
  // they are not left; Release gives them back.
  bool ReserveBody(uint64_t bytes);
  void ReleaseBody(uint64_t bytes);

  // A connection being served. Its task marks its waits for the first byte of a request
  // without the server's lock: `state` is when the wait began (Now), 0 while the
  // connection is busy, kClosedForRoom once Serve has closed it to make room (only from a
  // wait, by compare-and-swap, so that a request that has begun is never cut). Each has a
  // cache line of its own: the tasks mark it on every request.
  struct alignas(64) Connection {
    static constexpr uint64_t kClosedForRoom = ~uint64_t{0};
    // The steady clock in nanoseconds, never 0.
    static uint64_t Now() {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
      return std::max<uint64_t>(1, static_cast<uint64_t>(ns.count()));
    }
    std::atomic<uint64_t> state{0};
    bool closed_for_room = false;  // guarded by mu_
  };
  // The task's marks: Idle before the wait, Busy after it (false when closed for room).
  void Idle(Connection& c);
  static bool Busy(Connection& c);

  void ServeConnection(int fd, Connection& c);

  HttpHandler& handler_;
  const ServerLimits limits_;
  // Serves the websocket library's timer objects of every connection; never run.
  const std::unique_ptr<boost::asio::io_context> ioc_;
  Signal halt_;  // closed by CloseConnections; the stop token of every request
  std::mutex mu_;  // guards open_, closed_for_room_ and last_accepted_
  std::condition_variable all_closed_;
  std::map<int, std::unique_ptr<Connection>> open_;  // by socket, the running tasks
  size_t closed_for_room_ = 0;    // of open_, those closed to make room
  uint64_t last_accepted_ = 0;    // the state Serve gave the last connection it took
  // Of the body budget, what is taken. Every request with a body takes of it and gives
  // back: it has the last cache line of the object (aligned, so padded) to itself.
  alignas(64) std::atomic<uint64_t> body_bytes_{0};
};

}  // namespace quor::glue
