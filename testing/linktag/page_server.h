#pragma once

// A web page server for the tests of link tag detection: HTTPS (or plain HTTP) on
// 127.0.0.1 with a certificate of the test CA, one request per connection, answers set per
// path. It can hold a connection after part of a page to see whether the client closes
// it, stall every TLS handshake, or act as a forward proxy that records CONNECT requests.
//
// Each connection runs on a thread of its own; every public operation may be called from
// any thread.

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorlib/quorerr/error.h"
#include "testing/loopback/pki.h"

namespace quor::testing {

struct PageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When not zero: Content-Length announces `body` plus this many bytes, `body` is sent,
  // and the server then waits for the client to close the connection (up to ten seconds)
  // before it sends the rest. Held() tells what happened.
  size_t held_rest = 0;
};

class PageServer {
 public:
  enum class Mode {
    kHttps,        // TLS with `leaf`
    kPlain,        // plain HTTP
    kStallTls,     // accepts and never answers the TLS handshake
    kProxy,        // records the request head (a CONNECT) and answers 403
  };
  explicit PageServer(Mode mode = Mode::kHttps, loopback::Leaf leaf = loopback::Leaf::kLocalhost);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses; returns it.
  Result<int> Start();
  // Stops accepting, shuts every connection down and joins every thread.
  void Stop();
  int Port() const { return port_; }

  // The answer to GET `path`; paths without one get 404 with an empty body.
  void Set(std::string path, PageAnswer answer);

  // Connections accepted so far.
  size_t Connections() const;
  // The request lines (the first line of each request head) received so far.
  std::vector<std::string> RequestLines() const;

  // What became of the last held answer: nullopt while it is still held (waits up to
  // `limit` for it to end), true when the client closed before the rest was sent, false
  // when the server gave up waiting and sent it.
  std::optional<bool> Held(std::chrono::milliseconds limit);

 private:
  struct Tls;
  struct Conn {
    std::thread thread;
    bool done = false;
  };
  void AcceptLoop();
  void Serve(int fd);
  template <class Stream>
  void Answer(Stream& stream, int fd);

  const Mode mode_;
  const loopback::Leaf leaf_;
  std::unique_ptr<Tls> tls_;
  std::optional<stoppable_listener::StoppableListener> listener_;
  int port_ = 0;
  std::thread accept_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool stopped_ = false;
  std::map<std::string, PageAnswer> answers_;
  size_t connections_ = 0;
  std::vector<std::string> request_lines_;
  std::optional<bool> held_closed_early_;
  std::set<int> open_;
  std::list<std::thread> threads_;
};

}  // namespace quor::testing
