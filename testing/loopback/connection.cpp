/*
 * Accepts loopback connections and turns raw HTTP/1.1 bytes, plain or under TLS, into Request
 * values for the Handler, whose Outcome it writes back. One accept thread starts a thread per
 * connection; that thread loops over requests until an outcome, an error or the end of keep-alive
 * makes it return, and then closes its descriptor. The set of open descriptors and the list of
 * connection threads are shared under one mutex, which is what lets Stop wake blocked connections.
 * Start has to come before any traffic, and Stop ends the accept thread before it collects the
 * connection threads, so that the list can no longer grow.
 */
#include "testing/loopback/connection.h"

#include "quorlib/quorlog/log.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

namespace quor::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The trailing slash is part of the prefix, so what remains after cutting it off has no leading
// slash and can be compared with the `path` of an Action directly.
constexpr std::string_view kApiPrefix = "/quor/api/1.0/";
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

// The head of a reply announcing `content_length` body bytes (chunked replies, and HEAD
// replies whose handler set no Content-Length, announce none).
std::string Head(const Reply& reply, std::optional<size_t> content_length, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                     "\r\n";
  // The framing headers are decided here alone: a Content-Length or Connection from the handler is
  // dropped, since a second, different value beside the ones written below would leave the client
  // unsure where the body ends.
  for (const auto& [name, value] : reply.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
    head += name + ": " + value + "\r\n";
  }
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (content_length) {
    head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// True for a request the parser refused (rather than a connection that ended).
bool IsMalformed(const beast::error_code& ec) {
  // Parser errors share one category, obtained here from an arbitrary member of it; socket and TLS
  // errors belong to others. Within it, end_of_stream and partial_message only say that the peer
  // went away, so no 400 is due for them, while a header over the size limit does count as
  // malformed.
  static const auto& http_category = beast::error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// True when the client waits for "100 Continue" before it sends the body.
bool WantsContinue(const HeaderList& headers) {
  auto expect = HeaderValues(headers, "Expect");
  return !expect.empty() &&
         beast::iequals(beast::string_view(expect.front().data(), expect.front().size()),
                        "100-continue");
}

// A request parser that keeps the header fields exactly as they arrive (Beast's own fields
// container groups repeated names together).
class RawRequestParser final : public http::basic_parser<true> {
 public:
  // The request; its path and query are split by Finish.
  Request request;

  // Splits the target into the path below the API prefix and the raw query.
  Request Finish(bool tls) {
    // Moves the request out, so a parser can be finished only once. For
    // "/quor/api/1.0/devices?x=1" the path becomes "devices" and the raw query "x=1", with no
    // percent-decoding at this point. A target outside the prefix leaves `path` and `under_api` as
    // they were; the full target stays in `target` either way.
    Request r = std::move(request);
    r.tls = tls;
    std::string_view target = r.target;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    if (path.starts_with(kApiPrefix)) {
      r.under_api = true;
      r.path = std::string(path.substr(kApiPrefix.size()));
    }
    return r;
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    request.method = std::string(method);
    request.target = std::string(target);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Appending keeps repeated names as separate entries in the order they arrived, so that later
    // checks can see a header that was sent twice.
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // Only a hint to avoid regrowth: the length is absent for a chunked body, whose pieces arrive
    // through on_chunk_body_impl and are appended in the same way.
    if (length) request.body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

}  // namespace

// Defined here and only declared in the header, which keeps the TLS library out of it. The
// constructor and destructor therefore have to stay in this source file, where the type that
// `tls_` owns is complete.
struct ConnectionServer::Tls {
  TlsIdentity identity;
  ssl::context context{ssl::context::tls_server};
};

ConnectionServer::ConnectionServer(Handler& handler, std::optional<TlsIdentity> tls)
    : handler_(handler) {
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->identity = std::move(*tls);
  }
}

// A std::thread destroyed while still joinable terminates the process, so the threads are joined
// before the members go.
ConnectionServer::~ConnectionServer() { Stop(); }

Result<int> ConnectionServer::Start() {
  if (tls_) {
    beast::error_code ec;
    // The context type accepts a range of protocol versions; these options switch off everything
    // below TLS 1.2.
    tls_->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                  ssl::context::no_tlsv1_1,
                              ec);
    // Each step runs only if the one before left `ec` clear, so the message reports the first
    // failure. All of this comes before Listen, so a refused certificate or key leaves no socket
    // open and no thread running.
    if (!ec) tls_->context.use_certificate_chain(asio::buffer(tls_->identity.cert_pem), ec);
    if (!ec) {
      BytesView key = tls_->identity.key_pem->view();
      tls_->context.use_private_key(asio::buffer(key.data(), key.size()), ssl::context::pem, ec);
    }
    if (ec) return Failf("tls: %s", ec.message().c_str());
  }
  QUOR_TRY_ASSIGN(auto listener, stoppable_listener::StoppableListener::Listen("0"));
  // The listener has to be in place before the accept thread starts, because AcceptLoop uses it at
  // once.
  listener_.emplace(std::move(listener));
  const int port = listener_->Port();
  accept_ = std::thread([this] { AcceptLoop(); });
  return port;
}

void ConnectionServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (conn.error() == stoppable_listener::StoppedError()) return;
      if (!conn.error().Is(stoppable_listener::TemporaryAcceptError())) {
        quorlog::Logf("error: loopback: accept failed: %s", conn.error().c_str());
        return;
      }
      // A temporary failure is retried after a short pause, which keeps the loop from spinning
      // while the condition lasts; other errors end accepting but leave the running connections
      // alone.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Called before the lock below is taken, as JoinFinished locks the same non-recursive mutex.
    // Reaping here keeps finished threads from piling up over a long run.
    JoinFinished();
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the descriptor closes with `conn`
    // From here the descriptor belongs to ServeConnection, which closes it on each of its paths.
    const int fd = conn->release();
    open_.insert(fd);
    Conn& c = conns_.emplace_back();
    // The thread keeps a reference to its list element. std::list leaves elements where they are
    // when others are erased and when Stop splices them into another list, so the reference holds
    // until the thread is joined.
    c.thread = std::thread([this, fd, &c] { ServeConnection(fd, c); });
  }
}

void ConnectionServer::JoinFinished() {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done.load()) {
      // Joining with the mutex held cannot deadlock: a thread sets `done` as its last step, after
      // its own last use of the mutex.
      it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionServer::ServeConnection(int fd, Conn& conn) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (!ec) {
    try {
      if (tls_) {
        // The TLS stream borrows the socket by reference, so the socket outlives it and is closed
        // below on the same path as a plain one.
        ssl::stream<tcp::socket&> stream(socket, tls_->context);
        stream.handshake(ssl::stream_base::server, ec);
        if (!ec) ServeRequests(stream, true);
      } else {
        ServeRequests(socket, false);
      }
    } catch (const std::exception& e) {
      quorlog::Logf("error: loopback: connection failed: %s", e.what());
    }
  }
  {
    // Unregistered before the descriptor closes, so that Stop never shuts down a number
    // the system has handed to someone else.
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  if (socket.is_open()) {
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    ::close(fd);
  }
  conn.done.store(true);
}

template <class Stream>
void ConnectionServer::ServeRequests(Stream& stream, bool tls) {
  // Declared outside the loop because a read may take in bytes of the next request; they wait here
  // for the next parser. The parser itself is good for one message and is made anew each round.
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    RawRequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (IsMalformed(ec)) {
        std::string bad = Head(StatusReply(400), 0, true);
        asio::write(stream, asio::buffer(bad), ec);
      }
      return;
    }
    // Without this interim reply both sides would wait, the server for the body and the client for
    // leave to send it.
    if (WantsContinue(parser.request.headers)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return;
    }
    // A request without a body is already complete after its header, so there is nothing more to
    // read.
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) return;
    const bool keep_alive = parser.keep_alive();
    Request request = parser.Finish(tls);

    Outcome out = handler_.Serve(request);
    // Within the switch, `return` ends the connection, while `break` leaves only the switch and
    // goes round the loop for the next request.
    switch (out.kind) {
      case Outcome::Kind::kDrop:
        return;
      case Outcome::Kind::kStall:
        handler_.WaitForStop();
        return;
      case Outcome::Kind::kTruncate: {
        const std::string& body = out.reply.body;
        const size_t keep = std::min(out.keep_body_bytes, body.size());
        // The announced length is larger than what is sent, so the client can tell that the reply
        // was cut. With a 10-byte body, keeping 4 announces 10; keeping 10 or more sends all 10
        // but announces 11.
        std::string bytes = Head(out.reply, std::max(body.size(), keep + 1), true);
        bytes.append(body, 0, keep);
        asio::write(stream, asio::buffer(bytes), ec);
        return;
      }
      case Outcome::Kind::kReply: {
        if (request.method == "HEAD") {
          // A HEAD reply announces the length a GET would have (its Content-Length header
          // when the handler set one) and carries no body.
          std::optional<size_t> announced;
          for (const auto& [name, value] : out.reply.headers) {
            if (beast::iequals(name, "Content-Length")) announced = std::stoull(value);
          }
          std::string head = Head(out.reply, announced, !keep_alive);
          asio::write(stream, asio::buffer(head), ec);
          if (ec || !keep_alive) return;
          break;
        }
        std::string bytes = Head(out.reply, out.reply.body.size(), !keep_alive);
        if (out.reply.chunked) {
          constexpr size_t kChunk = 16 * 1024;
          // A body of 40000 bytes goes out as chunks of 16384, 16384 and 7232 bytes, with the size
          // lines "4000", "4000" and "1c40" in hexadecimal. An empty body skips the loop and sends
          // just the closing zero chunk.
          for (size_t at = 0; at < out.reply.body.size(); at += kChunk) {
            const size_t n = std::min(kChunk, out.reply.body.size() - at);
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            bytes += size;
            bytes.append(out.reply.body, at, n);
            bytes += "\r\n";
          }
          bytes += "0\r\n\r\n";
          asio::write(stream, asio::buffer(bytes), ec);
        } else {
          // The head and the body as they are, without joining them into one copy.
          const std::array<asio::const_buffer, 2> parts{asio::buffer(bytes),
                                                        asio::buffer(out.reply.body)};
          asio::write(stream, parts, ec);
        }
        if (ec || !keep_alive) return;
        break;
      }
    }
  }
}

void ConnectionServer::Stop() {
  if (listener_) listener_->Stop();
  if (accept_.joinable()) accept_.join();
  // Closing the listening socket refuses the connections still in its backlog and every
  // later one; left open, it would let a client retrying on a fresh connection (as curl
  // does when a kept-alive one dies) wait for a handshake that never comes.
  listener_.reset();
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Shutting down wakes a thread blocked on its socket but leaves the descriptor open, so that
    // its own thread remains the one to close it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    conns.splice(conns.end(), conns_);
  }
  // Joined with the mutex released, since each ending connection needs it to take itself out of
  // `open_`.
  for (Conn& c : conns) c.thread.join();
}

}  // namespace quor::loopback
