#include "quorappglue/stoppable_listener/stoppable_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace quor::stoppable_listener {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

bool IsTemporary(int err) {
  switch (err) {
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

const Error& StoppedError() {
  static const Error err = Error::New("Listener stopped");
  return err;
}

const Error& TemporaryAcceptError() {
  static const Error err = Error::New("temporary accept error");
  return err;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<StoppableListener> StoppableListener::Listen(std::string_view port) {
  std::string address = "127.0.0.1:" + std::string(port);
  auto fail = [&](const std::string& cause) {
    return Fail("listen tcp4 " + address + ": " + cause);
  };
  // The resolver keeps only the low 16 bits of a number; larger numbers are not ports.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos &&
      (port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return fail("invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service(port);
  int rc = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found);
  if (rc != 0) return fail(std::string("unknown port: ") + gai_strerror(rc));
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  ::freeaddrinfo(found);

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("socket: " + ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Urgent bytes are read in line, as ordinary ones: otherwise the reads skip them though
  // the system counts them as received, and drops one from the stream when the next comes.
  // Set here, it holds for each connection from the moment it is made, before it is
  // accepted.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0) {
    return fail("setsockopt: " + ErrnoText(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind: " + ErrnoText(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(ErrnoText(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return fail("getsockname: " + ErrnoText(errno));
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return fail("eventfd: " + ErrnoText(errno));
  return StoppableListener(std::move(fd), std::move(stop), ntohs(bound.sin_port));
}

Result<UniqueFd> StoppableListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{stop_fd_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: " + ErrnoText(errno));
    }
    if (fds[0].revents != 0) return Fail(StoppedError());
    if (fds[1].revents == 0) continue;
    int conn = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return UniqueFd(conn);
    int err = errno;
    // Another accept took the connection, or it vanished before we got to it.
    if (err == EAGAIN || err == EWOULDBLOCK) continue;
    std::string text = "accept tcp4 127.0.0.1:" + std::to_string(port_) + ": " + ErrnoText(err);
    if (IsTemporary(err)) return Fail(TemporaryAcceptError().WithText(text));
    return Fail(text);
  }
}

void StoppableListener::Stop() {
  uint64_t one = 1;
  // An eventfd write cannot fail short of overflowing its counter.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
}

}  // namespace quor::stoppable_listener
