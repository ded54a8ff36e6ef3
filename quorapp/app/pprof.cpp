// The diagnostic page of QUORAPP_PPROF_PORT: a plain-text page on 127.0.0.1 that lists the
// object's tasks and the length of its queues. Nothing depends on it; its failures are
// only logged.

#include "quorapp/app/app_impl.h"
#include "quorlib/quorlog/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>

namespace quor::quorapp {

namespace {

// A listening socket on 127.0.0.1:`port`, or the failure's text.
Result<int> Listen(const std::string& port) {
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (end == port.c_str() || *end != '\0' || number < 0 || number > 65535) {
    return Failf("invalid port %s", port.c_str());
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: %s", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(number));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    const int e = errno;
    ::close(fd);
    return Failf("listen tcp 127.0.0.1:%s: %s", port.c_str(), std::strerror(e));
  }
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string quorAppImpl::PprofPage() {
  std::string page = "tasks:\n";
  for (const std::string& name : tasks_.Names()) page += "  " + name + "\n";
  page += Sprintf("status: %d\nnotifier starts: %d\n", static_cast<int>(Status()),
                  NotifierStarts());
  std::lock_guard lock(accountMu_);
  page += Sprintf("notification queue: %zu\n", notifyChan_ ? notifyChan_->size() : size_t{0});
  page += Sprintf("reactor queue: %zu\n", reactorChan_ ? reactorChan_->size() : size_t{0});
  return page;
}

void quorAppImpl::servePprof(std::string port) {
  const std::string address = "localhost:" + port;
  quorlog::Logf("info: profiling endpoint at http://%s/", address.c_str());
  Result<int> listener = Listen(port);
  if (!listener) {
    quorlog::Logf("error: pprof %s: %s", address.c_str(), listener.error().c_str());
    return;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    quorlog::Logf("error: pprof %s: pipe: %s", address.c_str(), std::strerror(errno));
    ::close(*listener);
    return;
  }
  // The page outlives halt: it ends only with the object.
  startTask("pprof", [this, fd = *listener, wake_read = wake[0], wake_write = wake[1],
                      address, gone = gone_->Token()] {
    {
      // Destroyed before the pipe is closed: waits for a wake-up write still under way.
      std::stop_callback on_gone(gone, [wake_write] { (void)::write(wake_write, "x", 1); });
      while (!gone.stop_requested()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          quorlog::Logf("error: pprof %s: poll: %s", address.c_str(), std::strerror(errno));
          break;
        }
        if (fds[1].revents != 0) break;
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        // A client that sends nothing holds the page for a second at most.
        timeval limit{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char request[1024];
        (void)::recv(conn, request, sizeof request, 0);
        const std::string body = PprofPage();
        WriteAll(conn, Sprintf("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                               body.size()));
        WriteAll(conn, body);
        ::close(conn);
      }
    }
    ::close(fd);
    ::close(wake_read);
    ::close(wake_write);
  });
}

}  // namespace quor::quorapp
