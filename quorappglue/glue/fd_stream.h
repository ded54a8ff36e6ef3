#pragma once

// A connected socket as a synchronous stream of the HTTP library: reads and writes go
// straight to the descriptor, so a connection needs no descriptor besides its socket, and
// every read and write waits at most as long as its owner allows. Included by the HTTP
// server only.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace quor::glue {

// Where the frames that a websocket peer sends end, followed through the bytes read: how
// much a read may take without going past the end of the frame it is in.
class WebsocketFrameEnds {
 public:
  // The most the next read may take: the rest of the frame's head (its first two bytes,
  // then the length and mask they announce), or the rest of its payload. Never 0.
  uint64_t Room() const { return in_payload_ ? payload_left_ : head_size_ - head_got_; }
  // Follows `n` bytes read, at most Room().
  void Took(const unsigned char* bytes, size_t n);

 private:
  unsigned char head_[14] = {};
  size_t head_got_ = 0;
  size_t head_size_ = 2;  // until its first two bytes tell
  bool in_payload_ = false;
  uint64_t payload_left_ = 0;
};

// A time limit on moving bytes: `base`, and beyond it as long as the bytes moved since the
// limit was set would take at `min_rate` bytes a second (0: no more time for them).
struct RateLimit {
  std::chrono::milliseconds base{0};
  uint64_t min_rate = 0;
};

class FdStream {
 public:
  // The executor only serves the websocket library's timer objects, which sync use never
  // arms; it is not run.
  using executor_type = boost::asio::io_context::executor_type;
  using clock = std::chrono::steady_clock;

  // The steady clock in nanoseconds, never 0: the unit of the progress marks.
  static uint64_t Now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch());
    return std::max<uint64_t>(1, static_cast<uint64_t>(ns.count()));
  }

  // Does not take `fd` (a blocking socket): its owner closes it. `progress`, when given, is
  // set to Now() after each read that brought bytes and before each send.
  FdStream(int fd, executor_type executor, std::atomic<uint64_t>* progress = nullptr)
      : fd_(fd), executor_(executor), progress_(progress) {}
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
  void SetReadDeadline(clock::time_point deadline) {
    deadline_ = deadline;
    read_rate_ = 0;
  }
  // From now on reads fail once `limit` has passed, counted from now and from the bytes
  // read from now on.
  void SetReadLimit(RateLimit limit) {
    SetReadDeadline(clock::now() + limit.base);
    read_rate_ = limit.min_rate;
    read_since_ = 0;
  }
  // From now on the socket carries a websocket peer's frames, and no read takes a byte past
  // the end of the frame it is in: a reader that parses frame by frame never holds bytes of
  // a frame it has not asked for. What it has not read stays on the socket, where a poll
  // sees it and a peek finds the next frame's first byte.
  void StopAtFrameEnds() { frames_.emplace(); }
  // True when the last failed read or write failed because its time ran out.
  bool TimedOut() const { return timed_out_; }

  // Waits in the system's read itself (one call where a wait and a read take two) for at
  // most `patience` (zero: for ever), and reads what has come into `to`. Fails as read_some
  // does. The deadline, patience and rate of the other reads do not apply.
  size_t ReadIdle(boost::asio::mutable_buffer to, std::chrono::milliseconds patience,
                  boost::beast::error_code& ec);
  // The bytes taken from the socket since the stream was made.
  uint64_t Taken() const { return taken_; }
  // `check` runs before the first read or write that touches the socket after each
  // ArmCheck(); when it returns false, that read or write fails with connection_aborted,
  // and so do the ones after it.
  void SetCheck(std::function<bool()> check) { check_ = std::move(check); }
  void ArmCheck() { check_armed_ = true; }
  // Disarms the check; true when it was armed (it has not run since).
  bool DisarmCheck() { return std::exchange(check_armed_, false); }

  // The limit of each write from now on (nullopt: none; a write then waits as long as the
  // peer needs). It counts from the last BeginWrite.
  void SetWriteLimit(std::optional<RateLimit> limit) { write_limit_ = limit; }
  // Starts the write limit's clock: the writes from now on, until the next BeginWrite, fail
  // once the limit has passed, counted from now and from the bytes they sent.
  void BeginWrite() {
    write_start_ = clock::now();
    written_since_ = 0;
  }

  // Reads into the first non-empty buffer. Fails with beast::error::timeout when the wait
  // runs out, net::error::eof when the peer has closed.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      if (!frames_) return Read(b.data(), b.size(), ec);
      const size_t n = Read(b.data(), std::min<uint64_t>(b.size(), frames_->Room()), ec);
      frames_->Took(static_cast<const unsigned char*>(b.data()), n);
      return n;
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
  // together). Fails with beast::error::timeout when the write limit has passed.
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
  // Waits for `events` on the socket until `until` (nullopt: for ever); false when that
  // has passed first.
  bool Wait(short events, std::optional<clock::time_point> until);
  // When the next read must have come: the deadline with what the bytes read since have
  // earned, or the patience from now; nullopt for ever.
  std::optional<clock::time_point> ReadUntil() const;
  // What a recv that returned `n` gives: the bytes it took (counted and marked), or 0 at
  // the end of the stream; nullopt when it failed (errno tells why).
  std::optional<size_t> Took(ssize_t n, boost::beast::error_code& ec);
  // Runs an armed check; false when it refused the socket to this stream.
  bool MayUseSocket(boost::beast::error_code& ec);
  void Mark() {
    if (progress_ != nullptr) progress_->store(Now(), std::memory_order_relaxed);
  }

  static constexpr size_t kMaxWriteParts = 16;

  const int fd_;
  const executor_type executor_;
  std::atomic<uint64_t>* const progress_;
  std::chrono::milliseconds patience_{0};
  std::optional<clock::time_point> deadline_;
  uint64_t read_rate_ = 0;   // bytes a second that extend the deadline
  uint64_t read_since_ = 0;  // bytes read since the rate limit was set
  bool timed_out_ = false;
  std::optional<WebsocketFrameEnds> frames_;
  std::optional<RateLimit> write_limit_;
  clock::time_point write_start_{};
  uint64_t written_since_ = 0;
  uint64_t taken_ = 0;
  std::function<bool()> check_;
  bool check_armed_ = false;
  bool refused_ = false;  // the check returned false
  std::optional<std::chrono::milliseconds> idle_patience_;  // as the socket has it
};

// The end of a websocket connection over FdStream: no more sending, then what the peer
// still sends is read and dropped until it closes or the read deadline passes. The owner
// closes the descriptor.
void teardown(boost::beast::role_type role, FdStream& stream, boost::beast::error_code& ec);

}  // namespace quor::glue
