#pragma once

// A connected socket as a synchronous stream of the HTTP library: reads and writes go
// straight to the descriptor, so a connection needs no descriptor besides its socket, and
// every read waits at most as long as its owner allows. Included by the HTTP server only.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace quor::glue {

class FdStream {
 public:
  // The executor only serves the websocket library's timer objects, which sync use never
  // arms; it is not run.
  using executor_type = boost::asio::io_context::executor_type;
  using clock = std::chrono::steady_clock;

  // Does not take `fd` (a blocking socket): its owner closes it.
  FdStream(int fd, executor_type executor) : fd_(fd), executor_(executor) {}
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  executor_type get_executor() { return executor_; }
  int fd() const { return fd_; }

  // From now on each read waits at most `patience` for data; zero waits for ever.
  void SetReadPatience(std::chrono::milliseconds patience) {
    patience_ = patience;
    deadline_.reset();
  }
  // From now on reads fail once `deadline` has passed, however much data came before it.
  void SetReadDeadline(clock::time_point deadline) { deadline_ = deadline; }
  // From now on each read takes at most `max` bytes from the socket (0: no limit), so that
  // a reader that parses as it goes never holds bytes it has not asked for: what it has
  // not read stays on the socket, where a poll sees it.
  void SetReadLimit(size_t max) { read_limit_ = max; }
  // True when the last failed read failed because its wait ran out.
  bool TimedOut() const { return timed_out_; }

  // Reads into the first non-empty buffer. Fails with beast::error::timeout when the wait
  // runs out, net::error::eof when the peer has closed.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        return Read(b.data(), read_limit_ != 0 ? std::min(b.size(), read_limit_) : b.size(), ec);
      }
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes from the buffers in one gathering send (a reply's head and body leave
  // together); waits as long as the peer needs.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    iovec parts[kMaxWriteParts];
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < kMaxWriteParts; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) parts[n++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (n == 0) {
      ec = {};
      return 0;
    }
    return Write(parts, n, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t Read(void* data, size_t size, boost::beast::error_code& ec);
  size_t Write(iovec* parts, size_t count, boost::beast::error_code& ec);

  static constexpr size_t kMaxWriteParts = 16;
  // Sets the socket's receive time-out to what the next read may wait; false when the
  // deadline has passed already.
  bool ArmReceiveTimeout();

  const int fd_;
  const executor_type executor_;
  std::chrono::milliseconds patience_{0};
  std::optional<clock::time_point> deadline_;
  std::chrono::microseconds armed_{0};  // the socket's receive time-out as last set
  bool timed_out_ = false;
  size_t read_limit_ = 0;
};

// The end of a websocket connection over FdStream: no more sending, then what the peer
// still sends is read and dropped until it closes or the read deadline passes. The owner
// closes the descriptor.
void teardown(boost::beast::role_type role, FdStream& stream, boost::beast::error_code& ec);

}  // namespace quor::glue
