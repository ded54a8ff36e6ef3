#pragma once

// A bare TCP connection over loopback, for what a well-behaved HTTP client never sends:
// malformed requests, heads that trickle in, connections that stay silent, bodies streamed
// from a pattern.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quor::testclient {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`. Throws std::runtime_error when it cannot.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false once the server has closed or reset the connection.
  bool Send(std::string_view bytes);

  // Reads until the server closes the connection and returns what came. nullopt when it
  // is still open after `give_up` (a guard against a hanging test, not a measurement).
  std::optional<std::string> ReadUntilClosed(
      std::chrono::milliseconds give_up = std::chrono::seconds(20));

  // Reads one reply whose body is framed by its Content-Length (none: no body) and returns
  // it, head and body; the connection stays open for the next request. For a client with
  // one request under way at a time: bytes past the reply are dropped. nullopt when the
  // server closed the connection before the reply was whole, or when it was not whole
  // after `give_up`.
  std::optional<std::string> ReadReply(
      std::chrono::milliseconds give_up = std::chrono::seconds(20));

  // Reads what has arrived so far without waiting; sets `closed` when the server has
  // closed the connection.
  std::string ReadAvailable(bool& closed);

  // Waits up to `ms` for the connection to become readable; true when the server has closed
  // it meanwhile (what it sent before is dropped).
  bool ClosedWithin(int ms);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace quor::testclient
