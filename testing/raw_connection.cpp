#include "testing/raw_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quor::testclient {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so just one of the two objects closes the descriptor.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> RawConnection::ReadUntilClosed(std::chrono::milliseconds give_up) {
  std::string got;
  // The deadline is set once, so a server that trickles bytes cannot extend the wait.
  const auto end = std::chrono::steady_clock::now() + give_up;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;  // closed, or reset
    got.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> RawConnection::ReadReply(std::chrono::milliseconds give_up) {
  std::string got;
  size_t whole = std::string::npos;  // the reply's length, once its head has come
  const auto end = std::chrono::steady_clock::now() + give_up;
  while (whole == std::string::npos || got.size() < whole) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;  // interrupted, or the time is up (checked above)
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // closed, or reset
    got.append(buf, static_cast<size_t>(n));
    if (whole != std::string::npos) continue;
    // Searches all that has come, not just the last piece, since the blank line may be split
    // between two reads.
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    size_t length = 0;
    // Lowercased because header names are case-insensitive. The copy ends in the last header's
    // line break, where strtoull stops.
    std::string head = got.substr(0, head_end + 2);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the searched text: the line break's 2 characters and 15 for the name
      // with its colon. strtoull skips the blank after it.
      length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    // For "HTTP/1.1 200 OK" and "Content-Length: 5", head_end is 15 + 2 + 17 = 34, so the whole
    // reply is 34 + 4 + 5 = 43 bytes.
    whole = head_end + 4 + length;
  }
  // The loop ends with at least this many bytes, so this only cuts and never pads.
  got.resize(whole);
  return got;
}

bool RawConnection::ClosedWithin(int ms) {
  pollfd p{fd_, POLLIN, 0};
  // Poll also reports unread data as readable, so the socket must be drained to tell a close from
  // a reply. Data on a connection still open gives false.
  if (::poll(&p, 1, ms) <= 0) return false;
  bool closed = false;
  ReadAvailable(closed);
  return closed;
}

std::string RawConnection::ReadAvailable(bool& closed) {
  std::string got;
  closed = false;
  for (;;) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is an orderly close, and errno counts only when n is negative. An error other
    // than "nothing to read now", such as a reset, is also taken as closed.
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return got;
  }
}

}  // namespace quor::testclient
