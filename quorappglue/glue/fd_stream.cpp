#include "quorappglue/glue/fd_stream.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <errno.h>
#include <sys/time.h>

namespace quor::glue {
namespace {

using boost::beast::error_code;

error_code ErrnoCode(int err) { return error_code(err, boost::system::system_category()); }

}  // namespace

bool FdStream::ArmReceiveTimeout() {
  using std::chrono::microseconds;
  microseconds want = patience_;
  if (deadline_) {
    want = std::chrono::duration_cast<microseconds>(*deadline_ - clock::now());
    if (want.count() <= 0) return false;
  }
  if (want == armed_) return true;
  // A blocking receive that waits this long fails with EAGAIN; zero waits for ever.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(want.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(want.count() % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) armed_ = want;
  return true;
}

size_t FdStream::Read(void* data, size_t size, error_code& ec) {
  timed_out_ = false;
  for (;;) {
    if (!ArmReceiveTimeout()) break;
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = ErrnoCode(errno);
      return 0;
    }
    // The receive time-out ran out; under a deadline that has not passed yet (the
    // system's timer woke us a little early), wait for the rest.
    if (!deadline_) break;
  }
  timed_out_ = true;
  ec = boost::beast::error::timeout;
  return 0;
}

size_t FdStream::Write(iovec* parts, size_t count, error_code& ec) {
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = ErrnoCode(errno);
    return 0;
  }
}

void teardown(boost::beast::role_type, FdStream& stream, error_code& ec) {
  ::shutdown(stream.fd(), SHUT_WR);
  char drop[4096];
  error_code read_ec;
  while (!read_ec) stream.read_some(boost::asio::buffer(drop), read_ec);
  ec = {};
}

}  // namespace quor::glue
