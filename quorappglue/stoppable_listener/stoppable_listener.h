#pragma once

// The loopback TCP listener of the RPC front, with a stop signal: once Stop has been
// called, a waiting or later Accept returns StoppedError instead of a connection.

#include "quorlib/quorerr/error.h"

#include <string_view>
#include <utility>

namespace quor::stoppable_listener {

// "Listener stopped": returned by Accept once Stop has been called. Compare by identity.
const Error& StoppedError();

// The cause of accept errors that are worth retrying after a short wait (a connection
// aborted before it was taken, no file descriptors or memory left for the moment).
// Test with err.Is(TemporaryAcceptError()).
const Error& TemporaryAcceptError();

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

class StoppableListener {
 public:
  // Listens on TCP over IPv4 only at 127.0.0.1 and the given port text ("0" lets the system
  // choose). Fails with "listen tcp4 127.0.0.1:<port>: <cause>" when the port text is not
  // a port or the port cannot be bound.
  static Result<StoppableListener> Listen(std::string_view port);

  StoppableListener(StoppableListener&&) = default;
  StoppableListener& operator=(StoppableListener&&) = default;

  // The port actually bound.
  int Port() const { return port_; }

  // Waits for the next connection (returned as a blocking socket, urgent bytes read in
  // line: SO_OOBINLINE, set from the moment it was made) or for the stop signal,
  // whichever comes first. Errors: StoppedError once Stop has been called; otherwise the
  // failure of the accept, caused by TemporaryAcceptError when retrying makes sense.
  // Safe to call from one task while another calls Stop.
  Result<UniqueFd> Accept();

  // Raises the stop signal: every waiting and later Accept returns StoppedError. The
  // listening socket stays open until the listener is destroyed. Safe from any task;
  // later calls do nothing.
  void Stop();

 private:
  StoppableListener(UniqueFd listen_fd, UniqueFd stop_fd, int port)
      : listen_fd_(std::move(listen_fd)), stop_fd_(std::move(stop_fd)), port_(port) {}

  UniqueFd listen_fd_;  // non-blocking listening socket
  UniqueFd stop_fd_;    // eventfd; readable once Stop has been called
  int port_ = 0;
};

}  // namespace quor::stoppable_listener
