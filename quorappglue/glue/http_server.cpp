#include "quorappglue/glue/http_server.h"

#include "quorappglue/glue/fd_stream.h"
#include "quorappglue/glue/request_head.h"
#include "quorappglue/glue/tcp_received.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/strconv.h"

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::glue {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using std::chrono::milliseconds;

// Bytes asked of the socket at once when waiting for a request.
constexpr size_t kReadChunk = 16 * 1024;

long long Millis(milliseconds d) { return static_cast<long long>(d.count()); }

// "127.0.0.1:54321", the peer of a connected socket.
std::string PeerOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return "an unknown peer";
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return Sprintf("%s:%u", text, static_cast<unsigned>(ntohs(addr.sin_port)));
}

// The first byte waiting on a connected socket, without taking it: nullopt when nothing
// waits; kGone when the peer has closed or reset the connection.
constexpr int kGone = -1;
std::optional<int> PeekByte(int fd) {
  unsigned char byte;
  for (;;) {
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return byte;
    if (n == 0) return kGone;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return kGone;
  }
}

// Makes the closing of the connected socket `fd` reset the connection.
void ResetOnClose(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// True when the peer of a connected socket has closed or reset it. Bytes waiting (a next
// request) mean it is still there.
bool PeerGone(int fd) { return PeekByte(fd) == kGone; }

struct ConnectionHooks;

// The websocket connection over the connection task's stream. Its first message must come
// within the first-message limit; later reads wait as long as needed.
class BeastWebsocketConn final : public WebsocketConn {
 public:
  BeastWebsocketConn(websocket::stream<FdStream&>& ws, FdStream& stream, ConnectionHooks& hooks,
                     milliseconds first_message_timeout, std::stop_token halt,
                     std::function<bool()> token_shown)
      : ws_(ws),
        stream_(stream),
        hooks_(hooks),
        first_message_timeout_(first_message_timeout),
        halt_(std::move(halt)),
        token_shown_(std::move(token_shown)) {
    stream_.SetReadDeadline(FdStream::clock::now() + first_message_timeout);
    // The library keeps no frame buffered beyond the one it reads, so the peer watch sees
    // every later message on the socket, and PeerGone the first byte of a close frame.
    stream_.StopAtFrameEnds();
  }

  Result<BodyText> ReadMessage() override {
    GiveBackFirstMessage();
    beast::error_code ec;
    BodyText message;
    if (first_read_) {
      beast::flat_buffer buffer;
      ws_.read(buffer, ec);
      if (!ec) message = beast::buffers_to_string(buffer.data());
    } else {
      message = ReadFirstMessage(ec);
    }
    if (ec) {
      if (stream_.TimedOut() && !first_read_) {
        return Failf("no first message within %lld ms", Millis(first_message_timeout_));
      }
      return Fail("websocket read failed: " + ec.message());
    }
    if (!first_read_) {
      first_read_ = true;
      stream_.SetReadPatience(milliseconds(0));
    }
    return message;
  }

  Result<void> WriteText(std::string_view text) override {
    GiveBackFirstMessage();
    beast::error_code ec;
    ws_.text(true);
    stream_.BeginWrite();
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    if (ec) return Fail("websocket write failed: " + ec.message());
    return Ok();
  }

  void Close() override {
    GiveBackFirstMessage();
    if (!ws_.is_open()) return;
    // A peer that never answers the close frame does not hold the task.
    stream_.SetReadDeadline(FdStream::clock::now() + kWebsocketCloseTimeout);
    stream_.BeginWrite();
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

  std::stop_token Halt() const override { return halt_; }

  bool TokenShown() override {
    GiveBackFirstMessage();
    return token_shown_();
  }

  ~BeastWebsocketConn() override {
    GiveBackFirstMessage();
    StopWatching();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::stop_token WatchPeer() override {
    GiveBackFirstMessage();
    StopWatching();
    peer_ = std::stop_source();
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) return {};  // cannot watch: the wait ends with its other causes
    watcher_ = std::thread([fd = stream_.fd(), wake = wake_fd_, peer = peer_]() mutable {
      pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;  // StopWatching
        if (fds[0].revents != 0) {
          peer.request_stop();
          return;
        }
      }
    });
    return peer_.get_token();
  }

  void StopWatching() override {
    if (!watcher_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    watcher_.join();
    uint64_t drained;
    (void)!::read(wake_fd_, &drained, sizeof drained);
  }

  // After the first message the front end sends nothing but, at the end, a close frame:
  // a waiting frame whose opcode (the low four bits of its first byte) is 8 is one.
  bool PeerGone() override {
    GiveBackFirstMessage();
    std::optional<int> first = PeekByte(stream_.fd());
    return first && (*first == kGone || (*first & 0x0F) == 0x8);
  }

 private:
  // The first message comes before any token is shown: its bytes take the body budget as
  // they arrive, as a body's do, and keep it until the handler next uses the connection,
  // done with the message by then. A message the budget has no room for fails with
  // kNoBodyRoom. (Below, with RequestBody.)
  BodyText ReadFirstMessage(beast::error_code& ec);
  void GiveBackFirstMessage();

  websocket::stream<FdStream&>& ws_;
  FdStream& stream_;
  ConnectionHooks& hooks_;
  uint64_t first_charged_ = 0;  // of the budget, what the first message holds
  const milliseconds first_message_timeout_;
  const std::stop_token halt_;
  const std::function<bool()> token_shown_;
  bool first_read_ = false;
  // The peer watch: a task blocked in poll on the socket and on wake_fd_.
  std::stop_source peer_;
  std::thread watcher_;
  int wake_fd_ = -1;
};

// The longest a refused connection is read and dropped before it is closed, so that the
// peer, still sending, gets the refusal rather than a reset.
constexpr milliseconds kLingerTimeout{2'000};

// What a connection's task tells its server (HttpServer's private Move, ReserveBody and
// ReleaseBody for this connection). Each move is false once the connection has been
// closed to make room.
struct ConnectionHooks {
  // Busy: now waits for the next request, the socket's bytes taken so far given.
  std::function<bool(uint64_t taken)> wait;
  std::function<bool()> claim;  // the wait is over (its progress marked)
  std::function<bool()> show;   // the request or websocket has shown the token
  // The request has arrived whole and its handler is called (the wait is over as well).
  // Unless it has shown the token, the connection is kept for it no longer.
  std::function<bool()> handle;
  // The request's first bytes have not shown the token: the connection is kept for it no
  // longer.
  std::function<void()> unkeep;
  // The request's handler has returned. One that has shown the token stays spared until
  // its reply has been sent (`sent`).
  std::function<bool()> done;
  // The reply has been sent; after a request that has shown the token, the connection is
  // kept until its next request shows whether it does too.
  std::function<bool()> sent;
  // Takes bytes of the body budget; with `make_room`, closes others to have them.
  std::function<bool(uint64_t, bool make_room)> reserve_body;
  std::function<void(uint64_t)> release_body;
  // The connection has been closed to make room (a body's bytes it asked for then are not
  // a refusal: it gets no reply).
  std::function<bool()> closed;
  // Where the rooms of its bodies come from.
  BodyRooms* rooms = nullptr;
};

// The error of a body refused because the body budget has no room for it.
const beast::error_code kNoBodyRoom = make_error_code(boost::system::errc::not_enough_memory);

// A request body read into a string, its bytes counted in the server's body budget as they
// arrive, until it is destroyed or Uncharge is called. The string gets its room at once (the
// declared length, or the body limit for a chunked body) as address space, which the system
// backs only as bytes arrive, so that it never grows by copying what came before.
struct RequestBody {
  struct value_type {
    BodyText text;
    ConnectionHooks* hooks = nullptr;  // set before the body is read
    uint64_t charged = 0;              // of the budget, what this body holds
    std::optional<uint64_t> declared;  // the declared length

    value_type() = default;
    value_type(value_type&& other) noexcept
        : text(std::move(other.text)),
          hooks(other.hooks),
          charged(std::exchange(other.charged, 0)),
          declared(other.declared) {}
    value_type& operator=(value_type&& other) noexcept {
      if (this != &other) {
        Uncharge();
        text = std::move(other.text);
        hooks = other.hooks;
        charged = std::exchange(other.charged, 0);
        declared = other.declared;
      }
      return *this;
    }
    ~value_type() { Uncharge(); }
    // Takes `bytes` more of the budget, with `make_room` closing others to have them;
    // false when they cannot be had.
    bool Charge(uint64_t bytes, bool make_room) {
      if (hooks == nullptr) return true;
      if (!hooks->reserve_body(bytes, make_room)) return false;
      charged += bytes;
      return true;
    }
    void Uncharge() {
      if (charged != 0 && hooks != nullptr) hooks->release_body(charged);
      charged = 0;
    }
    // Gives the text a room of `bytes` at once, from the server's body rooms. A room kept
    // from an earlier body is backed already as far as that body came: those pages take of
    // the budget at once, as this body's; when the budget has no room for them, they go
    // back to the system instead.
    void Reserve(uint64_t bytes) {
      BodyRooms* rooms = hooks != nullptr ? hooks->rooms : nullptr;
      text = BodyText(RoomAllocator<char>(rooms));
      text.reserve(bytes);
      if (rooms == nullptr || text.capacity() < kOwnRoomBytes) return;
      const uint64_t backed = rooms->Backed(text.data());
      if (backed == 0) return;
      if (Charge(backed, false)) {
        rooms->Filled(text.data(), charged);
      } else {
        rooms->Unback(text.data());
      }
    }
  };

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // A declared length is within the limit: the parser checks it first. Nothing is taken
    // of the budget before bytes of the body arrive.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.declared = *length;
      body_.Reserve(length ? *length : kMaxRequestBodyBytes);
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const uint64_t wanted = body_.text.size() + beast::buffer_bytes(buffers);
      if (wanted > body_.charged) {
        // What is needed and as much again as has arrived before, up to kBudgetStep beyond
        // it (never past the declared length), so that a large body takes the shared
        // budget a few times only, and no body holds much more of it than has arrived; at
        // the budget's end, just what is needed, making room for it.
        const uint64_t more = wanted - body_.charged;
        uint64_t step = more + std::min(kBudgetStep, body_.text.size());
        if (body_.declared) step = std::min(step, std::max(more, *body_.declared - body_.charged));
        if ((step == more || !body_.Charge(step, false)) && !body_.Charge(more, true)) {
          ec = kNoBodyRoom;
          return 0;
        }
      }
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

BodyText BeastWebsocketConn::ReadFirstMessage(beast::error_code& ec) {
  RequestBody::value_type message;
  message.hooks = &hooks_;
  message.Reserve(kMaxWebsocketMessageBytes);  // as address space, backed as bytes come
  http::request_header<> no_head;
  RequestBody::reader reader(no_head, message);
  char part[kReadChunk];
  do {
    const size_t n = ws_.read_some(asio::buffer(part), ec);
    if (!ec) reader.put(asio::buffer(part, n), ec);
  } while (!ec && !ws_.is_message_done());
  if (ec == kNoBodyRoom && !hooks_.closed()) {
    quorlog::Log(
        "warning: http: refused a websocket's first message: the bodies being read take the "
        "budget");
  }
  if (ec) return {};  // its bytes are given back with it
  first_charged_ = std::exchange(message.charged, 0);
  return std::move(message.text);
}

void BeastWebsocketConn::GiveBackFirstMessage() {
  if (first_charged_ != 0) hooks_.release_body(std::exchange(first_charged_, 0));
}

// After a refusal sent before the request was read whole: no more sending, then what the
// peer still sends is read and dropped until it stops, or for kLingerTimeout at most.
void Linger(FdStream& stream) {
  ::shutdown(stream.fd(), SHUT_WR);
  stream.SetReadDeadline(FdStream::clock::now() + kLingerTimeout);
  char drop[16 * 1024];  // never read; each lingering task has its own
  beast::error_code ec;
  while (!ec) stream.read_some(asio::buffer(drop), ec);
}

// True for a request the parser refused (rather than a connection that ended or a wait
// that ran out).
bool IsMalformedRequest(const beast::error_code& ec) {
  static const auto& http_category = beast::error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// True when the request names a transfer coding other than exactly "chunked" (in any case,
// in one field). The HTTP library takes a request body without "chunked" as its last coding
// and without a declared length as empty, so the coded body would be read as the next
// request; such a request is refused instead, and its connection closed.
template <class Fields>
bool UnknownTransferCoding(const http::request_header<Fields>& head) {
  int fields = 0;
  bool chunked = false;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    ++fields;
    std::string_view value(field.value().data(), field.value().size());
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t");
    value = first == std::string_view::npos ? "" : value.substr(first, last - first + 1);
    chunked = util::EqualFoldASCII(value, "chunked");
  }
  return fields > 1 || (fields == 1 && !chunked);
}

// True when a request head, with its trailers once they have come, has more fields than
// kMaxRequestHeaderFields (logged).
template <class Fields>
bool TooManyFields(const http::request_header<Fields>& head) {
  const auto fields = static_cast<size_t>(std::distance(head.begin(), head.end()));
  if (fields <= kMaxRequestHeaderFields) return false;
  quorlog::Logf("warning: http: refused a request with %zu header and trailer fields (at most %zu)",
                fields, kMaxRequestHeaderFields);
  return true;
}

// Reads a request head into `parser`, its bounds kept over everything that has come of it
// (see HeadEnd): its bytes wait in `buffer` until its end has come, so that a head past
// kMaxRequestHeaderBytes, or one that begins more than kMaxRequestHeaderFields fields,
// fails with header_limit as soon as it passes, however its peer cuts it, and the parser
// never holds more. A head the parser would refuse fails as soon as a byte shows it (logged
// with what it showed). Empty lines before the request line are passed over; they count in
// the head's bytes, with the `passed_over` bytes of those already dropped. Returns the
// head's size, all those lines included; what came after it stays in `buffer`. Fails as
// the HTTP library's read_header does otherwise.
size_t ReadHead(FdStream& stream, beast::flat_buffer& buffer,
                http::request_parser<RequestBody>& parser, size_t passed_over,
                beast::error_code& ec) {
  HeadEnd end;
  const size_t most =
      kMaxRequestHeaderBytes - std::min<size_t>(passed_over, kMaxRequestHeaderBytes);
  for (;;) {
    const std::string_view come(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::optional<size_t> size = end.Find(come);
    if (end.Fields() > kMaxRequestHeaderFields) {
      quorlog::Logf("warning: http: refused a request head of more than %zu fields",
                    kMaxRequestHeaderFields);
      ec = http::error::header_limit;
      return 0;
    }
    if (end.Malformed()) {
      quorlog::Logf("warning: http: refused a malformed request head: %s", end.Fault().c_str());
      ec = http::error::bad_field;  // a refusal of the parser's kind: answered 400
      return 0;
    }
    if (size) {
      const size_t start = end.Start();
      const size_t taken = parser.put(asio::buffer(come.substr(start, *size - start)), ec);
      buffer.consume(start + taken);
      // The parser sees the end of the head where it was found; should it want more, the
      // head is not one it reads.
      if (!ec && !parser.is_header_done()) ec = http::error::bad_line_ending;
      if (IsMalformedRequest(ec) && ec != http::error::header_limit &&
          ec != http::error::body_limit) {
        quorlog::Logf("warning: http: refused a malformed request head: %s",
                      ec.message().c_str());
      }
      return passed_over + start + taken;
    }
    if (come.size() >= most) {
      quorlog::Logf("warning: http: refused a request head of more than %u bytes",
                    kMaxRequestHeaderBytes);
      ec = http::error::header_limit;
      return 0;
    }
    const size_t n = stream.read_some(buffer.prepare(std::min(kReadChunk, most - come.size())), ec);
    if (ec == asio::error::eof) {
      ec = come.empty() ? http::error::end_of_stream : http::error::partial_message;
    }
    if (ec) return 0;
    buffer.commit(n);
  }
}

// Where a chunked body's parse stands. The parser is handed its framing a part at a time
// (not eager): a chunk's line, or bytes of its chunk. Each line is looked at as it comes
// (ChunkLine), before the parser has any of it, and refused at the byte that shows it
// malformed or its size too large. The parser takes a last chunk's trailer only once the
// trailer's end has come, and then all of its fields at once: so the trailer is looked at
// first, from the last chunk's line on, as a head is (HeadEnd), its fields counted with the
// head's as they come.
struct ChunkedFraming {
  size_t head_fields = 0;
  uint64_t body_left = 0;   // what the parser's body limit leaves
  uint64_t chunk_left = 0;  // of the chunk being read, bytes not yet handed to the parser
  bool after_data = false;  // a chunk's line has been taken: the next line follows its data
  std::optional<ChunkLine> line;   // the line waiting in the buffer, as far as looked at
  std::optional<HeadEnd> trailer;  // once that line is whole and a last chunk's
  size_t trailer_at = 0;           // where its trailer begins in the buffer

  // The parser has taken a chunk's line, of a chunk of `size` bytes.
  void Chunk(uint64_t size) {
    chunk_left = size;
    body_left -= size;  // the parser refuses a size past it before it tells the size
    after_data = true;
  }
  // The parser has taken bytes: what waits begins at another part.
  void Taken() {
    line.reset();
    trailer.reset();
  }

  // Looks at `come`, which begins at a chunk's line (at the CRLF that ends the chunk before
  // it, when one did). False, with `ec` set and the refusal logged, once a byte shows the
  // line malformed (bad_chunk) or its size past the body's limit (body_limit, logged by
  // the caller), once the trailer of a last chunk passes the field limit with the head's
  // fields, or holds a byte no field may.
  bool LookAtLine(std::string_view come, beast::error_code& ec) {
    if (!trailer) {
      if (!line) line.emplace(after_data, body_left);
      const std::optional<size_t> end = line->Find(come);
      if (line->TooLarge()) {
        ec = http::error::body_limit;
        return false;
      }
      if (line->Malformed()) {
        quorlog::Logf("warning: http: refused a chunked request with a malformed chunk line: %s",
                      line->Fault().c_str());
        ec = http::error::bad_chunk;
        return false;
      }
      // A chunk's line the parser takes by itself; a last chunk's waits for its trailer.
      if (!end || line->Size() != 0) return true;
      trailer.emplace(HeadEnd::Lines::kTrailer);
      trailer_at = *end;
    }
    trailer->Find(come.substr(trailer_at));
    if (head_fields + trailer->Fields() > kMaxRequestHeaderFields) {
      quorlog::Logf(
          "warning: http: refused a chunked request whose head and trailer have more than %zu "
          "fields",
          kMaxRequestHeaderFields);
      ec = http::error::header_limit;
      return false;
    }
    if (trailer->Malformed()) {
      quorlog::Logf("warning: http: refused a chunked request with a malformed trailer: %s",
                    trailer->Fault().c_str());
      ec = http::error::bad_field;
      return false;
    }
    return true;
  }
};

// Reads the next part of a chunked body into `parser`, as the HTTP library's read_some
// does, with its trailer looked at before the parser has any of it (ChunkedFraming).
void ReadChunkedPart(FdStream& stream, beast::flat_buffer& buffer,
                     http::request_parser<RequestBody>& parser, ChunkedFraming& framing,
                     beast::error_code& ec) {
  for (;;) {
    if (buffer.size() > 0) {
      if (framing.chunk_left == 0 &&
          !framing.LookAtLine(
              std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
              ec)) {
        return;
      }
      const bool in_chunk = framing.chunk_left > 0;
      const size_t taken = parser.put(buffer.data(), ec);
      buffer.consume(taken);
      if (in_chunk) framing.chunk_left -= taken;
      if (taken > 0) framing.Taken();
      if (ec != http::error::need_more) return;
      ec = {};
    }
    if (buffer.size() >= buffer.max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    const size_t n =
        stream.read_some(buffer.prepare(std::min(kReadChunk, buffer.max_size() - buffer.size())), ec);
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec) return;
    buffer.commit(n);
  }
}

// The head of `res` as the HTTP library's serializer writes it: the status line, each
// field as "name: value" in order, and the empty line.
std::string ReplyHead(const http::response<http::string_body>& res) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const beast::string_view reason = res.reason();
  std::string head;
  head.reserve(256);
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  head.append(line, sizeof line);
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& field : res) {
    const beast::string_view name = field.name_string();
    const beast::string_view value = field.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes the reply; to a HEAD request only its head, with the length the body would have.
// The head is formatted here in one piece and leaves with the body in one send (the
// library's serializer hands every field over as a piece of its own); the bytes are the
// serializer's. What the reply held besides its head and body is freed before the send.
void WriteReply(FdStream& stream, HttpResponse&& reply, unsigned version, bool keep_alive,
                beast::error_code& ec, bool head_only = false) {
  stream.BeginWrite();
  std::string head, body;
  {
    HttpResponse taken = std::move(reply);
    http::response<http::string_body> res{static_cast<http::status>(taken.status), version};
    for (const auto& [name, value] : taken.headers) res.insert(name, value);
    res.body() = std::move(taken.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (res.chunked()) {  // a handler's own transfer coding: the serializer encodes the body
      if (head_only) {
        http::response_serializer<http::string_body> serializer(res);
        http::write_header(stream, serializer, ec);
        return;
      }
      http::write(stream, res, ec);
      return;
    }
    head = ReplyHead(res);
    if (!head_only) body = std::move(res.body());
  }
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  asio::write(stream, parts, ec);
}

void WritePlain(FdStream& stream, int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  beast::error_code ec;
  WriteReply(stream, std::move(r), 11, false, ec);
}

// Ends the task's use of a connection closed to make room: it is reset when closed, so
// that its client knows that its request was not answered and sends it again.
void EndClosedForRoom(FdStream& stream, beast::error_code& ec) {
  ResetOnClose(stream.fd());
  ec = beast::error_code(ECONNABORTED, boost::system::system_category());
}

// A refusal of a body the budget has no room for, unless its connection has been closed
// to make room meanwhile (then it ends as such). True when the refusal was sent.
bool RefuseForBudget(FdStream& stream, ConnectionHooks& hooks, beast::error_code& ec) {
  if (hooks.closed()) {
    EndClosedForRoom(stream, ec);
    return false;
  }
  quorlog::Log("warning: http: refused a request body: the bodies being read take the budget");
  WritePlain(stream, 503, "Service Unavailable");
  return true;
}

// Drops the empty lines (CRLF) at the start of `buffer`; returns their bytes.
size_t DropEmptyLines(beast::flat_buffer& buffer) {
  const std::string_view come(static_cast<const char*>(buffer.data().data()), buffer.size());
  size_t at = 0;
  while (come.substr(at, 2) == "\r\n") at += 2;
  buffer.consume(at);
  return at;
}

// True when `buffer` holds nothing of a request yet: no byte, or the CR of an empty line.
bool NothingOfARequest(const beast::flat_buffer& buffer) {
  return buffer.size() == 0 ||
         (buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) == '\r');
}

// Waits, idle, until `buffer` holds the first byte of a request line, or empty lines of
// more bytes than a head may hold (counted in `passed_over`; ReadHead refuses them). The
// empty lines that come meanwhile (RFC 9112, section 2.2) are dropped, and the connection
// waits on within the same idle limit: however they fall in the reads, they leave it idle,
// and they hold it no longer than silence does. `waiting`: the connection already waits
// (its first wait). False when the connection is to end: its peer closed it, the idle
// limit passed, or it was closed to make room.
bool WaitForRequest(FdStream& stream, beast::flat_buffer& buffer, const ServerLimits& limits,
                    ConnectionHooks& hooks, bool waiting, size_t& passed_over,
                    beast::error_code& ec) {
  const auto idle_until = FdStream::clock::now() + limits.idle_timeout;
  milliseconds patience = limits.idle_timeout;  // zero: for ever
  for (;;) {
    // Until the connection is claimed back from its wait it may be closed to make room,
    // but not once the system has received bytes beyond those taken when the wait began,
    // whether or not this read has taken them yet: a request that has arrived is answered.
    if (!waiting && !hooks.wait(stream.Taken())) return false;  // closed to make room
    waiting = false;
    const size_t n = stream.ReadIdle(buffer.prepare(kReadChunk), patience, ec);
    if (ec) {
      if (!hooks.claim()) return false;  // closed to make room
      if (stream.TimedOut()) {
        quorlog::Logf("debug: http: closing a connection idle for %lld ms",
                      Millis(limits.idle_timeout));
      }
      return false;
    }
    buffer.commit(n);
    passed_over += DropEmptyLines(buffer);
    if (!NothingOfARequest(buffer) || passed_over >= kMaxRequestHeaderBytes) {
      // The wait is over once the task waits for its peer again or the request is whole.
      // Until then the connection waits, and the bytes its task has taken keep it from
      // being closed for room: a request that came whole in this read is answered,
      // however long the machine keeps the task from parsing it.
      stream.ArmCheck();
      if (limits.pause_after_wait) limits.pause_after_wait();
      return true;
    }
    // Empty lines only: the connection waits again from the bytes taken so far, for what
    // is left of the idle limit.
    if (!hooks.claim()) return false;  // closed to make room
    if (patience.count() > 0) {
      patience = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(
                                               idle_until - FdStream::clock::now()));
    }
  }
}

// Serves the requests of one connection, one after the other, until it ends, a time limit
// runs out, it is closed to make room, or it becomes a websocket connection that has been
// served.
void ServeRequests(HttpHandler& handler, FdStream& stream, const ServerLimits& limits,
                   ConnectionHooks& hooks, std::stop_token stop) {
  beast::error_code ec;
  // What the parser has not taken yet: a head, a chunk line, the last chunk with its
  // trailers. Each fits in the head's limit (see below), so bytes of framing that never
  // end are refused rather than kept.
  beast::flat_buffer buffer(kMaxRequestHeaderBytes);
  bool linger = false;  // a refusal went out before the request was read whole
  bool waiting = true;  // the connection starts waiting for its first request
  // The claim back from the wait, armed when the task took bytes in it: it runs before the
  // task waits for its peer again. A request found whole is claimed by its handling instead.
  stream.SetCheck([&] {
    if (hooks.claim()) return true;
    // Closed to make room just before these bytes came: the connection is reset, as it is
    // when bytes are left unread, so that the client knows its request was not taken and
    // sends it again.
    ResetOnClose(stream.fd());
    return false;
  });
  while (!ec) {
    // Empty lines left after the request before (a CRLF a client sent after its body) are
    // passed over here, and those that come while the connection waits for its next request.
    size_t passed_over = DropEmptyLines(buffer);
    ChunkedFraming framing;
    auto chunk_header = [&framing](uint64_t size, beast::string_view, beast::error_code&) {
      framing.Chunk(size);
    };
    std::optional<http::request_parser<RequestBody>> parsing;
    auto& parser = parsing.emplace();
    buffer.max_size(kMaxRequestHeaderBytes);
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    parser.get().body().hooks = &hooks;
    // A request whose bytes came after those of the one before was sent while the peer
    // waited for its reply; one that came with them was sent ahead of it (pipelined).
    if (NothingOfARequest(buffer)) {
      if (!WaitForRequest(stream, buffer, limits, hooks, waiting, passed_over, ec)) break;
      waiting = false;
    }
    stream.SetReadDeadline(FdStream::clock::now() + limits.head_timeout);
    const size_t head_bytes = ReadHead(stream, buffer, parser, passed_over, ec);
    if (ec) {
      if (stream.TimedOut()) {
        quorlog::Logf(
            "debug: http: closing a connection whose request head did not arrive within %lld ms",
            Millis(limits.head_timeout));
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        WritePlain(stream, 431, "Request Header Fields Too Large");
        linger = true;
      } else if (ec == http::error::body_limit) {
        quorlog::Logf("warning: http: refused a request body declared as more than %llu bytes",
                      static_cast<unsigned long long>(kMaxRequestBodyBytes));
        WritePlain(stream, 413, "Request Entity Too Large");
        linger = true;
      } else if (ec == kNoBodyRoom) {
        // the part of the body that came with the head
        linger = RefuseForBudget(stream, hooks, ec);
      } else if (IsMalformedRequest(ec)) {
        WritePlain(stream, 400, "Bad Request");  // a malformed request head
        linger = true;
      }
      break;
    }
    if (UnknownTransferCoding(parser.get())) {
      quorlog::Log("warning: http: refused a request with a transfer coding other than chunked");
      WritePlain(stream, 501, "Not Implemented");
      linger = true;
      break;
    }
    if (TooManyFields(parser.get())) {
      WritePlain(stream, 431, "Request Header Fields Too Large");
      linger = true;
      break;
    }
    auto& head = parser.get();
    std::optional<uint64_t> declared;
    if (boost::optional<uint64_t> length = parser.content_length()) declared = *length;
    const auto expect = head[http::field::expect];
    if (util::EqualFoldASCII(std::string_view(expect.data(), expect.size()), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, head.version()};
      stream.BeginWrite();
      http::write(stream, go_on, ec);
      if (ec) break;
    }
    // The request as its handler sees it; its body is added once it has arrived whole.
    std::optional<HttpRequest> request(std::in_place);
    request->method = std::string(head.method_string());
    request->target = std::string(head.target());
    request->version = static_cast<int>(head.version());
    request->headers.reserve(static_cast<size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head) {
      request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request->content_length = declared;
    bool shown = false;
    // The body must keep arriving at the minimum rate. Its first bytes are shown to the
    // handler as they arrive, until it sees the token in them or has seen kPeekBytes (or
    // the whole body): those of a declared length before they are parsed, and so before
    // they take any of the body budget, those of a chunked body once they are parsed.
    // A chunked body's framing (each chunk line, and the last chunk with its trailers) must
    // fit in what the head left of its limit: the buffer holds no more.
    stream.SetReadLimit(RateLimit{limits.body_timeout, limits.body_min_rate});
    if (parser.chunked()) {
      buffer.max_size(kMaxRequestHeaderBytes - std::min<size_t>(head_bytes, kMaxRequestHeaderBytes));
      framing.head_fields = request->headers.size();
      framing.body_left = kMaxRequestBodyBytes;  // the parser's body limit
      parser.on_chunk_header(chunk_header);
    }
    parser.eager(!parser.chunked());
    size_t peeked = 0;
    auto peek = [&](std::string_view prefix, bool whole) {
      if (prefix.size() <= peeked) return;
      peeked = whole ? kPeekBytes : prefix.size();
      if (!handler.PeekToken(*request, prefix)) {
        if (peeked >= kPeekBytes) hooks.unkeep();
        return;
      }
      peeked = kPeekBytes;
      if (!(shown = hooks.show())) EndClosedForRoom(stream, ec);
    };
    while (!parser.is_done()) {
      const BodyText& text = head.body().text;
      if (declared && peeked < kPeekBytes) {
        if (buffer.size() == 0) {
          const size_t n = stream.read_some(buffer.prepare(kReadChunk), ec);
          if (ec) break;
          buffer.commit(n);
        }
        const std::string_view come(static_cast<const char*>(buffer.data().data()), buffer.size());
        // A body that comes with its head, as a call's usually does, is looked at where it is.
        std::string joined;
        std::string_view prefix = come.substr(0, std::min<uint64_t>(*declared, kPeekBytes));
        if (!text.empty()) {
          joined = text.substr(0, kPeekBytes);
          joined.append(come.substr(0, std::min<uint64_t>(*declared - text.size(),
                                                          kPeekBytes - joined.size())));
          prefix = joined;
        }
        peek(prefix, prefix.size() == *declared);
        if (ec) break;
      }
      if (parser.chunked()) {
        ReadChunkedPart(stream, buffer, parser, framing, ec);
      } else {
        http::read_some(stream, buffer, parser, ec);
      }
      if (ec) break;
      if (!declared && peeked < kPeekBytes) {
        peek(std::string_view(text).substr(0, kPeekBytes), parser.is_done());
        if (ec) break;
      }
    }
    if (ec) {
      if (stream.TimedOut()) {
        quorlog::Logf(
            "debug: http: closing a connection whose request body did not arrive within %lld ms "
            "and %llu bytes a second (%zu bytes came)",
            Millis(limits.body_timeout), static_cast<unsigned long long>(limits.body_min_rate),
            parser.get().body().text.size());
      } else if (ec == http::error::body_limit) {
        // A chunked body, refused at the digit of a chunk's size that passes the limit.
        quorlog::Logf(
            "warning: http: refused a request body of more than %llu bytes after %zu bytes of it",
            static_cast<unsigned long long>(kMaxRequestBodyBytes), parser.get().body().text.size());
        WritePlain(stream, 413, "Request Entity Too Large");
        linger = true;
      } else if (ec == kNoBodyRoom) {
        linger = RefuseForBudget(stream, hooks, ec);  // at the part that would pass the budget
      } else if (ec == http::error::buffer_overflow) {
        quorlog::Logf(
            "warning: http: refused a chunked request whose framing (a chunk line, or the "
            "trailers with the head) passes the head's limit of %u bytes",
            kMaxRequestHeaderBytes);
        WritePlain(stream, 431, "Request Header Fields Too Large");
        linger = true;
      } else if (ec == http::error::header_limit) {  // the trailer's fields, logged
        WritePlain(stream, 431, "Request Header Fields Too Large");
        linger = true;
      } else if (IsMalformedRequest(ec)) {
        WritePlain(stream, 400, "Bad Request");  // invalid chunked encoding and the like
        linger = true;
      }
      break;
    }
    if (parser.chunked() && TooManyFields(head)) {  // with its trailers
      WritePlain(stream, 431, "Request Header Fields Too Large");
      linger = true;  // what the peer sent on after it is dropped, not reset
      break;
    }

    // Whole. Closed for room before the handling is marked, the request is not answered.
    if (!stream.DisarmCheck() && limits.whole_after_reads) limits.whole_after_reads();
    if (!hooks.handle()) {
      EndClosedForRoom(stream, ec);
      break;
    }
    bool keep_alive = head.keep_alive();
    HttpResponse reply;
    request->body = std::move(head.body().text);
    request->stop = stop;
    request->client_gone = [fd = stream.fd()] { return PeerGone(fd); };
    request->token_shown = [&hooks, &shown] {
      if (!shown) shown = hooks.show();
      return shown;
    };
    request->watch_client = [fd = stream.fd()] { return HangUpWatch(fd); };
    reply = handler.Handle(*request);
    // Handled: its bytes leave the budget before its room is given back, which is then
    // measured against what the budget leaves without them.
    head.body().Uncharge();
    request.reset();
    // The call has ended. One that has not shown the token may be closed for room again
    // from here on (closed while its handler ran, its reply is not sent); one that has is
    // spared until its reply has gone, however long the machine keeps its task from
    // sending it.
    if (!hooks.done()) {
      EndClosedForRoom(stream, ec);
      break;
    }
    if (reply.upgrade_websocket) {
      // The body has gone with the request: its bytes leave the budget before the
      // websocket is served, for as long as that may be.
      head.body().Uncharge();
      head.body().text.clear();
      websocket::stream<FdStream&> ws(stream);
      ws.read_message_max(kMaxWebsocketMessageBytes);
      ws.set_option(websocket::stream_base::decorator([&reply](websocket::response_type& res) {
        for (const auto& [name, value] : reply.headers) res.set(name, value);
      }));
      stream.BeginWrite();
      ws.accept(head, ec);
      if (!ec) {
        BeastWebsocketConn conn(ws, stream, hooks, limits.first_message_timeout, stop,
                                [&hooks] { return hooks.show(); });
        handler.ServeWebsocket(conn);
      }
      break;
    }
    keep_alive = keep_alive && !reply.close;
    const unsigned version = head.version();
    const bool head_only = head.method() == http::verb::head;
    // The request is done with before its reply leaves: after the send the task only waits
    // for the next request, while the client, woken by the reply, may be waiting for this
    // processor.
    parsing.reset();
    if (limits.before_reply) limits.before_reply();
    WriteReply(stream, std::move(reply), version, keep_alive, ec, head_only);
    if (!hooks.sent()) {
      EndClosedForRoom(stream, ec);
      break;
    }
    if (ec && stream.TimedOut()) {
      quorlog::Logf(
          "debug: http: closing a connection whose reply was not read within %lld ms and %llu "
          "bytes a second",
          Millis(limits.reply_timeout), static_cast<unsigned long long>(limits.reply_min_rate));
    }
    if (!keep_alive) break;
  }
  // After the request and its body are gone.
  if (linger) Linger(stream);
}

}  // namespace

size_t ConnectionsWithin(size_t wanted, uint64_t max_files) {
  uint64_t room = max_files > kDescriptorsKept ? (max_files - kDescriptorsKept) / 2 : 0;
  return std::max<size_t>(1, static_cast<size_t>(std::min<uint64_t>(wanted, room)));
}

HttpServer::HttpServer(HttpHandler& handler, ServerLimits limits)
    : handler_(handler),
      limits_([&limits] {
        if (!limits.clock) limits.clock = SystemClock();
        return std::move(limits);
      }()),
      ioc_(std::make_unique<asio::io_context>()),
      rooms_(
          [this] {
            // Within the half of the budget that bodies being read do not take: a budget
            // full of bodies (room being made, bodies closed whose rooms are still being
            // given back) keeps no room.
            const uint64_t half = limits_.body_budget / kKeptRoomShare;
            const uint64_t taken = body_bytes_.load(std::memory_order_relaxed);
            return taken < half ? half - taken : 0;
          },
          kKeptRoomSpace * limits_.body_budget, limits_.clock, limits_.room_idle) {}

HttpServer::~HttpServer() { CloseConnections(); }

size_t HttpServer::OpenConnections() {
  std::lock_guard lock(mu_);
  return open_.size();
}

size_t HttpServer::WaitingConnections() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(open_.begin(), open_.end(), [](const auto& entry) {
    return entry.second->stage.load(std::memory_order_acquire) == room::Stage::kWaiting;
  }));
}

uint64_t HttpServer::HeldBodyBytes() {
  std::lock_guard lock(mu_);
  uint64_t held = 0;
  for (const auto& [fd, c] : open_) {
    held += c->charged.load(std::memory_order_acquire) & ~Connection::kReleased;
  }
  return held;
}

size_t HttpServer::KeptConnections() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(open_.begin(), open_.end(), [](const auto& entry) {
    return entry.second->kept.load(std::memory_order_acquire);
  }));
}

Error HttpServer::Serve(stoppable_listener::StoppableListener& listener) {
  auto pause = milliseconds(0);
  for (;;) {
    Result<stoppable_listener::UniqueFd> conn = listener.Accept();
    if (!conn) {
      if (!conn.error().Is(stoppable_listener::TemporaryAcceptError())) return conn.error();
      pause = pause.count() == 0 ? milliseconds(5) : std::min(pause * 2, milliseconds(1000));
      quorlog::Logf("http: Accept error: %s; retrying in %lldms", conn.error().c_str(),
                    Millis(pause));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = milliseconds(0);
    int fd = conn->get();
    size_t served;
    std::optional<Victim> victim;
    Passed passed;
    Connection* connection = nullptr;
    {
      std::lock_guard lock(mu_);
      served = open_.size() - closed_for_room_;
      if (served >= limits_.max_connections) {
        victim = CloseForRoomLocked(room::Need::kConnection, nullptr, &passed);
        if (!victim && passed.moved > 0) {
          // Those that could make room all made progress while this decided: a machine so
          // loaded that the deciding is slower than their reads and writes. That is no
          // reason to refuse the new connection: the one that has now gone longest without
          // progress is closed, whether it moves on meanwhile or not.
          passed = {};
          victim = CloseForRoomLocked(room::Need::kConnection, nullptr, &passed,
                                      /*moving_too=*/true);
        }
      }
      if (served < limits_.max_connections || victim) {
        auto c = std::make_unique<Connection>();
        // Accepted one after the other here: each later than the one before, even should
        // the clock give two of them the same time.
        last_accepted_ = std::max(FdStream::Now(), last_accepted_ + 1);
        c->progress.store(last_accepted_, std::memory_order_relaxed);
        c->accepted = limits_.clock->Now();
        c->accepted_order = last_accepted_;
        connection = c.get();
        open_.emplace(fd, std::move(c));
      }
    }
    if (victim) {
      victim->stop.request_stop();
      quorlog::Logf(
          "debug: http: closed the connection from %s, which made no progress for the longest "
          "(%lld ms, %s), to make room for the one from %s: %zu connections are being served "
          "(the limit)",
          victim->peer.c_str(), static_cast<long long>(victim->still_ns / 1'000'000), victim->state,
          PeerOf(fd).c_str(), served);
    }
    if (connection == nullptr) {
      // Closed at once: it would hold a task and a descriptor the served ones need.
      quorlog::Logf(
          "warning: http: refused the connection from %s: %zu connections are being served (the "
          "limit), and none could make room (%zu shown the token, kept after it or closing, %zu "
          "with a request come, %zu moving bytes)",
          PeerOf(fd).c_str(), served, passed.shown, passed.arrived, passed.moved);
      continue;  // `conn` closes it
    }
    try {
      std::thread([this, fd, connection] { ServeConnection(fd, *connection); }).detach();
      conn->release();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(mu_);
        open_.erase(fd);
      }
      quorlog::Logf("error: http: closed the connection from %s: cannot start its task: %s",
                    PeerOf(fd).c_str(), e.what());
    }
  }
}

std::optional<HttpServer::Victim> HttpServer::CloseForRoomLocked(room::Need need,
                                                                 const Connection* self,
                                                                 Passed* passed, bool moving_too) {
  using room::Pass;
  using room::Stage;
  Passed ignored;
  Passed& why = passed != nullptr ? *passed : ignored;
  auto count = [&why](Pass pass) {
    switch (pass) {
      case Pass::kShown:
      case Pass::kKept:
        ++why.shown;
        break;
      case Pass::kArrived:
        ++why.arrived;
        break;
      case Pass::kMoved:
        ++why.moved;
        break;
      case Pass::kHoldsLess:
      case Pass::kNew:
      case Pass::kNone:
        break;
    }
  };
  struct Open {
    room::Candidate look;
    std::map<int, std::unique_ptr<Connection>>::iterator it;
  };
  auto holds = [](const Connection& c) {
    return c.charged.load(std::memory_order_relaxed) & ~Connection::kReleased;
  };
  const room::Asking asking{
      self != nullptr ? holds(*self) : 0,
      self != nullptr && self->stage.load(std::memory_order_acquire) == Stage::kShown};
  const Clock::time_point now = limits_.clock->Now();
  std::vector<Open> open;
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    const Connection& c = *it->second;
    if (&c == self) continue;
    const uint64_t charged = holds(c);
    const Stage stage = c.stage.load(std::memory_order_acquire);
    const Pass pass =
        room::MayClose(need, {stage, charged, c.kept.load(std::memory_order_acquire)}, asking);
    if (pass != Pass::kNone) {
      count(pass);
      continue;
    }
    const bool within_grace =
        need == room::Need::kConnection && now - c.accepted < limits_.new_connection_grace;
    open.push_back(
        {{c.progress.load(std::memory_order_acquire), charged, within_grace, c.accepted_order},
         it});
  }
  std::sort(open.begin(), open.end(), [need](const Open& a, const Open& b) {
    return room::TriedFirst(need, a.look, b.look);
  });
  if (limits_.choosing_room && !moving_too) limits_.choosing_room();
  bool older_moved = false;  // one was passed over for moving (only those out of their grace are)
  for (const auto& [look, it] : open) {
    const int fd = it->first;
    Connection& c = *it->second;
    Stage was = c.stage.load(std::memory_order_acquire);
    if (limits_.holding_for_room && !moving_too) limits_.holding_for_room();
    // Held in kClosing from the stage it is in at the swap: one that its task moves on
    // meanwhile (a body that becomes whole, a reply that has gone) is looked at again as it
    // is then, rather than passed over as though it had shown the token.
    bool held = false;
    Pass pass = Pass::kNone;
    while (!held && (pass = room::MayClose(need, {was, holds(c)}, asking)) == Pass::kNone) {
      held = c.stage.compare_exchange_weak(was, Stage::kClosing, std::memory_order_acq_rel);
    }
    if (!held) {
      count(pass);
      continue;
    }
    // Kept since the first look (its task, in kShown then, has moved on).
    if (c.kept.load(std::memory_order_acquire)) {
      ++why.shown;
      c.stage.store(was, std::memory_order_release);
      continue;
    }
    // While it is kClosing its task can make none of its moves: it stays open only when the
    // rules keep it on this second look.
    const bool moved = c.progress.load(std::memory_order_acquire) != look.progress;
    const Pass keep =
        room::Keep(need, {was, moved, look.within_grace, older_moved}, moving_too,
                   [&] { return RequestArrived(fd, c); });
    if (keep != Pass::kNone) {
      count(keep);
      older_moved = older_moved || keep == Pass::kMoved;
      c.stage.store(was, std::memory_order_release);
      continue;
    }
    const uint64_t at = FdStream::Now();
    Victim victim{PeerOf(fd), at - std::min(at, look.progress), room::Label(was), c.stop, 0};
    c.stage.store(Stage::kClosed, std::memory_order_release);
    c.closed_for_room = true;
    ++closed_for_room_;
    // Its body bytes come back at once; its task gives back none of them again.
    victim.held = c.charged.exchange(Connection::kReleased) & ~Connection::kReleased;
    if (victim.held != 0) body_bytes_.fetch_sub(victim.held);
    // Its task wakes from its wait, read or send to the end of its connection; a handler
    // that runs is stopped (Victim::stop), and its task resets the connection.
    if (room::ShutDownOnClose(was)) ::shutdown(fd, SHUT_RDWR);
    return victim;
  }
  return std::nullopt;
}

bool HttpServer::RequestArrived(int fd, const Connection& c) {
  if (std::optional<uint64_t> received = BytesReceived(fd)) {
    return *received != c.taken_at_wait.load(std::memory_order_relaxed);
  }
  // Not TCP: only bytes still on the socket can be seen.
  std::optional<int> first = PeekByte(fd);
  return first && *first != kGone;
}

void HttpServer::CloseConnections() {
  halt_.Close();
  std::unique_lock lock(mu_);
  for (const auto& [fd, c] : open_) ::shutdown(fd, SHUT_RDWR);
  all_closed_.wait(lock, [&] { return open_.empty(); });
}

bool HttpServer::TryReserveBody(uint64_t bytes) {
  // The first exchange expects an empty budget rather than reading it first: reading would
  // fetch the shared count only to fetch it again for the exchange. When the guess is wrong
  // the exchange brings the count, and the next one is tried on it.
  uint64_t taken = 0;
  do {
    if (bytes > limits_.body_budget - taken) return false;
  } while (!body_bytes_.compare_exchange_weak(taken, taken + bytes));
  return true;
}

bool HttpServer::Charge(Connection& c, uint64_t bytes) {
  uint64_t held = c.charged.load(std::memory_order_acquire);
  do {
    if ((held & Connection::kReleased) != 0) {
      // Closed for room meanwhile: the budget had the rest back, and has these back too.
      // The connection is left holding none of them (HeldBodyBytes counts it as it goes).
      body_bytes_.fetch_sub(bytes);
      return false;
    }
  } while (!c.charged.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel));
  return true;
}

bool HttpServer::ReserveBody(Connection& c, uint64_t bytes) {
  // Each try that fails closes a body that has not shown the token, whose bytes come back
  // at once.
  while (!TryReserveBody(bytes)) {
    std::optional<Victim> victim;
    {
      std::lock_guard lock(mu_);
      // Closed for room itself meanwhile, this body ends: it closes no other.
      if (c.stage.load(std::memory_order_acquire) == room::Stage::kClosed) return false;
      // Bodies are closed under the lock: room made by one while this body waited for it
      // serves this body too, rather than another body being closed for it.
      if (TryReserveBody(bytes)) break;
      victim = CloseForRoomLocked(room::Need::kBodyBytes, &c);
      // None to close: bodies that ended while the choice was made may have left the room.
      if (!victim && TryReserveBody(bytes)) break;
    }
    if (!victim) return false;
    victim->stop.request_stop();
    quorlog::Logf(
        "debug: http: closed the connection from %s, which held %llu bytes of the body budget "
        "and had made no progress for %lld ms (%s), to make room for %llu bytes of a body",
        victim->peer.c_str(), static_cast<unsigned long long>(victim->held),
        static_cast<long long>(victim->still_ns / 1'000'000), victim->state,
        static_cast<unsigned long long>(bytes));
  }
  return Charge(c, bytes);
}

void HttpServer::ReleaseBody(Connection& c, uint64_t bytes) {
  uint64_t held = c.charged.load(std::memory_order_acquire);
  do {
    if ((held & Connection::kReleased) != 0) return;  // given back at its closing
  } while (!c.charged.compare_exchange_weak(held, held - bytes, std::memory_order_acq_rel));
  body_bytes_.fetch_sub(bytes);
}

bool HttpServer::Move(Connection& c, uint32_t from, Connection::Stage to) {
  using room::Stage;
  for (Stage was = c.stage.load(std::memory_order_acquire);;) {
    if (was == Stage::kClosed) return false;
    if (was == Stage::kClosing) {
      std::this_thread::yield();  // Serve decides within a look at the socket
      was = c.stage.load(std::memory_order_acquire);
      continue;
    }
    if ((from & (1u << static_cast<uint32_t>(was))) == 0) return true;  // stays
    if (c.stage.compare_exchange_weak(was, to, std::memory_order_acq_rel)) return true;
  }
}

void HttpServer::ServeConnection(int fd, Connection& c) {
  pthread_setname_np(pthread_self(), "http-conn");
  // Replies leave at once; a reply is written in as few sends as the library allows.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentReplyBytes, sizeof kUnsentReplyBytes);
  using room::Stage;
  constexpr auto bit = [](Stage s) { return 1u << static_cast<uint32_t>(s); };
  constexpr uint32_t kBeforeTheToken = bit(Stage::kWaiting) | bit(Stage::kBusy) | bit(Stage::kHandled);
  ConnectionHooks hooks{
      [&c, bit](uint64_t taken) {
        c.taken_at_wait.store(taken, std::memory_order_relaxed);
        return Move(c, bit(Stage::kBusy), Stage::kWaiting);
      },
      [&c, bit] {
        // Marked before the claim: Serve, deciding meanwhile, sees the progress and keeps it.
        c.progress.store(FdStream::Now(), std::memory_order_relaxed);
        return Move(c, bit(Stage::kWaiting), Stage::kBusy);
      },
      [&c] { return Move(c, kBeforeTheToken, Stage::kShown); },
      [&c, bit] {
        c.kept.store(false, std::memory_order_release);
        return Move(c, bit(Stage::kWaiting) | bit(Stage::kBusy), Stage::kHandled);
      },
      [&c] { c.kept.store(false, std::memory_order_release); },
      [&c, bit] { return Move(c, bit(Stage::kHandled), Stage::kBusy); },
      [&c, bit] {
        // Only its task moves it out of kShown: kept is set before the server can see it
        // in another stage.
        if (c.stage.load(std::memory_order_acquire) == Stage::kShown) {
          c.kept.store(true, std::memory_order_release);
        }
        return Move(c, bit(Stage::kShown), Stage::kBusy);
      },
      [this, &c](uint64_t bytes, bool make_room) {
        const bool taken =
            make_room ? ReserveBody(c, bytes) : TryReserveBody(bytes) && Charge(c, bytes);
        // What the budget leaves now may no longer hold the kept rooms.
        if (taken) rooms_.Fit();
        return taken;
      },
      [this, &c](uint64_t bytes) { ReleaseBody(c, bytes); },
      [&c] { return c.stage.load(std::memory_order_acquire) == Stage::kClosed; },
      &rooms_};
  {
    // The server's halt stops the requests of this connection too.
    std::stop_callback halted(halt_.Token(), [&c] { c.stop.request_stop(); });
    try {
      FdStream stream(fd, ioc_->get_executor(), &c.progress);
      stream.SetWriteLimit(RateLimit{limits_.reply_timeout, limits_.reply_min_rate});
      ServeRequests(handler_, stream, limits_, hooks, c.stop.get_token());
    } catch (const std::exception& e) {
      // Out of memory for a large body, and the like: this connection ends, serving goes on.
      quorlog::Logf("error: http: connection failed: %s", e.what());
    }
  }
  // A connection closed for room is reset rather than ended, whatever its task has read
  // since: a peer still sending would otherwise wait on a shut window (the server's shutdown
  // stopped its updates) until the system gives the connection up.
  if (c.stage.load(std::memory_order_acquire) == Stage::kClosed) {
    ResetOnClose(fd);
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  // Unregister before the descriptor is closed, so that CloseConnections never shuts down
  // a number the system has already handed to someone else. `this` is not touched after
  // the lock is released: the server may be gone by then.
  {
    std::lock_guard lock(mu_);
    if (c.closed_for_room) --closed_for_room_;
    open_.erase(fd);  // `c` with it
    if (open_.empty()) all_closed_.notify_all();
  }
  ::close(fd);
}

}  // namespace quor::glue
