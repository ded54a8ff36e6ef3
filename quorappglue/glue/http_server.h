#pragma once

// The HTTP server of the endpoint: accepts connections from a StoppableListener and
// serves each connection on a task of its own (a method may block for minutes), the
// requests of one connection one after the other, with keep-alive. A request whose
// handler asks for it becomes a websocket connection.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "quorappglue/glue/http_handler.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorerr/error.h"

namespace quor::glue {

// The largest request body read: JSON requests carry attachment bytes inline as base64
// (128 MiB of body carries files of up to 96 MiB).
// A larger body is answered with 413 and the connection closed.
inline constexpr uint64_t kMaxRequestBodyBytes = 128ull * 1024 * 1024;
// The largest request head (request line and headers); larger ones get 431.
inline constexpr uint32_t kMaxRequestHeaderBytes = 64 * 1024;
// The largest websocket message read.
inline constexpr uint64_t kMaxWebsocketMessageBytes = 1024 * 1024;

class HttpServer {
 public:
  // `handler` must outlive the server and every connection task.
  explicit HttpServer(HttpHandler& handler) : handler_(handler) {}
  // Waits for the connection tasks after shutting their sockets down (CloseConnections).
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections until accepting fails for good; returns that error:
  // StoppedError after listener.Stop(), otherwise the accept's failure. Temporary accept
  // failures are retried after a growing pause (5 ms up to 1 s). Connections being served
  // are not waited for.
  Error Serve(stoppable_listener::StoppableListener& listener);

  // Requests stop of every call in progress (the stop token of their requests), shuts
  // every open connection down and waits until their tasks have ended. For tests and
  // benchmarks; the program's stop does not wait for connections.
  void CloseConnections();

 private:
  void ServeConnection(int fd);

  HttpHandler& handler_;
  Signal halt_;  // closed by CloseConnections; the stop token of every request
  std::mutex mu_;  // guards open_
  std::condition_variable all_closed_;
  std::set<int> open_;  // sockets of the running connection tasks
};

}  // namespace quor::glue
