#include "quorappglue/glue/fd_stream.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quor::glue {
namespace {

using boost::beast::error_code;

error_code ErrnoCode(int err) { return error_code(err, boost::system::system_category()); }

// What `rate` bytes a second take for `bytes`; zero when there is no rate.
FdStream::clock::duration Earned(uint64_t bytes, uint64_t rate) {
  if (rate == 0) return {};
  // Whole seconds and the rest apart, so that no product overflows.
  const auto seconds = std::chrono::seconds(bytes / rate);
  const auto rest = std::chrono::nanoseconds((bytes % rate) * 1'000'000'000 / rate);
  return std::chrono::duration_cast<FdStream::clock::duration>(seconds + rest);
}

}  // namespace

void WebsocketFrameEnds::Took(const unsigned char* bytes, size_t n) {
  while (n > 0) {
    if (in_payload_) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(n, payload_left_));
      payload_left_ -= part;
      in_payload_ = payload_left_ > 0;
      bytes += part;
      n -= part;
      continue;
    }
    const size_t part = std::min(n, head_size_ - head_got_);
    std::memcpy(head_ + head_got_, bytes, part);
    head_got_ += part;
    bytes += part;
    n -= part;
    // The second byte: the mask bit, and a length of 0-125 itself, or 126 or 127 for one
    // of 2 or 8 bytes that follows.
    const unsigned length7 = head_[1] & 0x7F;
    const size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    if (head_got_ == 2) head_size_ = 2 + extended + ((head_[1] & 0x80) != 0 ? 4 : 0);
    if (head_got_ < head_size_) continue;
    payload_left_ = length7;
    if (extended != 0) {
      payload_left_ = 0;
      for (size_t i = 0; i < extended; ++i) payload_left_ = (payload_left_ << 8) | head_[2 + i];
    }
    in_payload_ = payload_left_ > 0;
    head_got_ = 0;
    head_size_ = 2;
  }
}

std::optional<FdStream::clock::time_point> FdStream::ReadUntil() const {
  if (deadline_) return *deadline_ + Earned(read_since_, read_rate_);
  if (patience_.count() == 0) return std::nullopt;
  return clock::now() + patience_;
}

bool FdStream::Wait(short events, std::optional<clock::time_point> until) {
  for (;;) {
    timespec left{};
    if (until) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*until - clock::now()).count();
      if (ns <= 0) return false;
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    pollfd p{fd_, events, 0};
    int r = ::ppoll(&p, 1, until ? &left : nullptr, nullptr);
    if (r > 0) return true;  // ready, or an error or hang-up that the next call reports
    if (r < 0 && errno != EINTR) return false;
    // Ran out (the system's timer may wake a little early) or interrupted: look again.
  }
}

size_t FdStream::ReadIdle(boost::asio::mutable_buffer to, std::chrono::milliseconds patience,
                          error_code& ec) {
  timed_out_ = false;
  if (idle_patience_ != patience) {
    // The socket's own receive time-out: the other reads never block in the system's read.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(patience).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      ec = ErrnoCode(errno);
      return 0;
    }
    idle_patience_ = patience;
  }
  for (;;) {
    if (std::optional<size_t> took = Took(::recv(fd_, to.data(), to.size(), 0), ec)) return *took;
    // Interrupted, the wait starts again: a signal is rare here, and the idle limit is a
    // patience, not a deadline.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      timed_out_ = true;
      ec = boost::beast::error::timeout;
      return 0;
    }
    ec = ErrnoCode(errno);
    return 0;
  }
}

std::optional<size_t> FdStream::Took(ssize_t n, error_code& ec) {
  if (n > 0) {
    Mark();
    taken_ += static_cast<uint64_t>(n);
    ec = {};
    return static_cast<size_t>(n);
  }
  if (n == 0) {
    ec = boost::asio::error::eof;
    return 0;
  }
  return std::nullopt;
}

bool FdStream::MayUseSocket(error_code& ec) {
  if (std::exchange(check_armed_, false)) refused_ = !check_();
  if (refused_) ec = boost::asio::error::connection_aborted;
  return !refused_;
}

size_t FdStream::Read(void* data, size_t size, error_code& ec) {
  timed_out_ = false;
  if (!MayUseSocket(ec)) return 0;
  std::optional<clock::time_point> until;
  bool waited = false;
  for (;;) {
    if (std::optional<size_t> took = Took(::recv(fd_, data, size, MSG_DONTWAIT), ec)) {
      read_since_ += *took;
      return *took;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = ErrnoCode(errno);
      return 0;
    }
    if (!waited) {
      until = ReadUntil();  // a patience counts from the first wait of this read
      waited = true;
    }
    if (!Wait(POLLIN, until)) break;
  }
  timed_out_ = true;
  ec = boost::beast::error::timeout;
  return 0;
}

size_t FdStream::Write(iovec* parts, size_t count, error_code& ec) {
  timed_out_ = false;
  if (!MayUseSocket(ec)) return 0;
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = count;
  for (;;) {
    // Marked before the send: the peer may act on these bytes before this task runs again.
    Mark();
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      written_since_ += static_cast<uint64_t>(n);
      ec = {};
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = ErrnoCode(errno);
      return 0;
    }
    std::optional<clock::time_point> until;
    if (write_limit_) {
      until = write_start_ + write_limit_->base + Earned(written_since_, write_limit_->min_rate);
    }
    if (!Wait(POLLOUT, until)) break;
  }
  timed_out_ = true;
  ec = boost::beast::error::timeout;
  return 0;
}

void teardown(boost::beast::role_type, FdStream& stream, error_code& ec) {
  ::shutdown(stream.fd(), SHUT_WR);
  char drop[4096];
  error_code read_ec;
  while (!read_ec) stream.read_some(boost::asio::buffer(drop), read_ec);
  ec = {};
}

}  // namespace quor::glue
