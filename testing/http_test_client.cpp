/*
 * Blocking HTTP/1.1 and websocket clients for tests, built on Beast and aimed at 127.0.0.1.
 * HttpClient keeps one connection from request to request and opens a new one after a reply that
 * ends keep-alive. WebsocketClient connects on construction and needs Handshake before text can be
 * written or read. Its stream runs over a socket that can record, so a refused upgrade comes back
 * as an HttpReply just as an accepted one does. HTTP statuses are results for the test to judge,
 * while failed connects and writes throw.
 */
#include "testing/http_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace quor::testclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

beast::string_view View(std::string_view s) { return beast::string_view(s.data(), s.size()); }

// Requests leave at once, as a browser's do (no wait for the acknowledgement of the last).
void Connect(tcp::socket& socket, int port) {
  beast::error_code ec;
  socket.connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) throw std::runtime_error("connect failed: " + ec.message());
  // Only speed depends on this option, so its error is not looked at.
  socket.set_option(tcp::no_delay(true), ec);
}

// Takes the rvalue that Send releases as well as the lvalues of Handshake. The body is moved out
// in both cases, so the caller must not use it afterwards.
template <class Response>
HttpReply ToReply(Response&& res) {
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.keep_alive = res.keep_alive();
  reply.body = std::move(res.body());
  return reply;
}

}  // namespace

// The first field of that name, whatever its case; nullopt means absent, unlike a field with an
// empty value.
std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(View(key), View(name))) return value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  int port;
  // Declared before the socket, which uses it and so must be destroyed first.
  asio::io_context ioc;
  tcp::socket socket{ioc};
  // May hold bytes read beyond the end of a reply, so it lives as long as the connection and is
  // cleared with it.
  beast::flat_buffer buffer;
  bool connected = false;
};

HttpClient::HttpClient(int port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  Connect(impl_->socket, port);
  impl_->connected = true;
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;

HttpReply HttpClient::Send(std::string_view method, std::string_view target, std::string_view body,
                           const Headers& headers) {
  Impl& s = *impl_;
  if (!s.connected) {
    beast::error_code ignored;
    s.socket.close(ignored);
    s.buffer.clear();
    Connect(s.socket, s.port);
    s.connected = true;
  }
  http::request<http::string_body> req{http::string_to_verb(View(method)), View(target), 11};
  // A method Beast has no verb for is sent as spelled, so tests can try made-up ones.
  if (req.method() == http::verb::unknown) req.method_string(View(method));
  req.set(http::field::host, "127.0.0.1");
  // `set` replaces, so a caller's Host wins over the one above, and of a repeated name only the
  // last value is sent.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::string(body);
  // Sets Content-Length from the body. With an empty body nothing is added, and a length given in
  // `headers` stays as it is.
  if (!body.empty()) req.prepare_payload();
  beast::error_code ec;
  http::write(s.socket, req, ec);
  if (ec) throw std::runtime_error("write failed: " + ec.message());
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit to 1 GiB; a larger body fails the read.
  parser.body_limit(1ull << 30);
  // A HEAD reply may announce a length but has no body; without this the read would wait for one.
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(s.socket, s.buffer, parser, ec);
  if (ec) {
    // The port names the connection in the server's log.
    beast::error_code ignored;
    throw std::runtime_error("read failed: " + ec.message() + " (from port " +
                             std::to_string(s.socket.local_endpoint(ignored).port()) + ")");
  }
  HttpReply reply = ToReply(parser.release());
  if (!reply.keep_alive) s.connected = false;
  return reply;
}

HttpReply HttpClient::PostRPC(std::string_view body) {
  return Send("POST", "/rpc", body, {{"Content-Type", "application/json"}});
}

namespace {

// A socket that keeps a copy of the bytes read while recording, so that the reply to a
// refused websocket handshake (which the websocket client reads and drops) can be looked
// at.
class RecordingSocket {
 public:
  using next_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;

  explicit RecordingSocket(asio::io_context& ioc) : socket_(ioc) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  void Record(bool on) { recording_ = on; }
  const std::string& Recorded() const { return recorded_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    size_t n = socket_.read_some(buffers, ec);
    if (recording_) {
      // Copies just the n bytes read, not the whole buffers: n = 5 over buffers of 3 and 8 bytes
      // appends 3, then 2.
      size_t left = n;
      for (auto it = asio::buffer_sequence_begin(buffers);
           left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b(*it);
        size_t take = std::min(left, b.size());
        recorded_.append(static_cast<const char*>(b.data()), take);
        left -= take;
      }
    }
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return socket_.write_some(buffers);
  }
  // Asynchronous reads are not recorded; Handshake uses the blocking calls.
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket socket_;
  bool recording_ = false;
  std::string recorded_;
};

// Beast finds this overload by argument-dependent lookup when it shuts the connection down, so it
// must stay in the namespace of RecordingSocket. Beast's own default rejects unknown socket types
// at compile time.
void teardown(beast::role_type role, RecordingSocket& s, beast::error_code& ec) {
  websocket::teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, RecordingSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

struct WebsocketClient::Impl {
  asio::io_context ioc;
  websocket::stream<RecordingSocket> ws{ioc};
};

WebsocketClient::WebsocketClient(int port) : impl_(std::make_unique<Impl>()) {
  Connect(impl_->ws.next_layer().next_layer(), port);
}

WebsocketClient::~WebsocketClient() = default;

HttpReply WebsocketClient::Handshake(const Headers& headers) {
  // The stream keeps the decorator, hence the copy of `headers`.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  beast::error_code ec;
  RecordingSocket& socket = impl_->ws.next_layer();
  socket.Record(true);
  impl_->ws.handshake(res, "127.0.0.1", "/notify", ec);
  socket.Record(false);
  if (!ec) return ToReply(res);
  // This error means that the server answered with a status other than 101; after other errors
  // there is no reply to give.
  if (ec != websocket::error::upgrade_declined)
    throw std::runtime_error("handshake failed: " + ec.message());
  // The client drops a refusal: read it again from the recorded bytes.
  http::response_parser<http::string_body> parser;
  beast::error_code parse_ec;
  std::string_view rest = socket.Recorded();
  // `put` stops after the header, so the body takes a further call: with a 200-byte header and 20
  // bytes of body, 200 are used first, then 20. A body recorded only in part is returned as far as
  // it goes.
  while (!rest.empty() && !parser.is_done()) {
    size_t used = parser.put(asio::buffer(rest.data(), rest.size()), parse_ec);
    if (parse_ec || used == 0) break;
    rest.remove_prefix(used);
  }
  if (!parser.is_header_done()) throw std::runtime_error("unreadable handshake reply");
  return ToReply(parser.get());
}

void WebsocketClient::WriteText(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  if (ec) throw std::runtime_error("websocket write failed: " + ec.message());
}

// Gives nullopt on any error. `closed_cleanly` may be null; it is set to true only after a
// websocket close, not when the connection just drops.
std::optional<std::string> WebsocketClient::Read(bool* closed_cleanly) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (closed_cleanly) *closed_cleanly = ec == websocket::error::closed;
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

// Waits for the peer's close frame, discarding messages that arrive before it; false if the
// closing handshake failed.
bool WebsocketClient::Close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  return !ec;
}

}  // namespace quor::testclient
