#include "quorappglue/glue/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "quorlib/quorlog/log.h"
#include "quorlib/util/strconv.h"

namespace quor::glue {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The websocket connection over the connection task's socket.
class BeastWebsocketConn final : public WebsocketConn {
 public:
  BeastWebsocketConn(websocket::stream<tcp::socket&>& ws, asio::io_context& ioc) : ws_(ws), ioc_(ioc) {}

  Result<std::string> ReadMessage() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return Fail("websocket read failed: " + ec.message());
    return beast::buffers_to_string(buffer.data());
  }

  Result<void> WriteText(std::string_view text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    if (ec) return Fail("websocket write failed: " + ec.message());
    return Ok();
  }

  void Close() override {
    if (!ws_.is_open()) return;
    // The closing handshake runs asynchronously so that its timeout applies: a peer that
    // never answers the close frame does not hold the task.
    websocket::stream_base::timeout opt{std::chrono::seconds(5), websocket::stream_base::none(), false};
    ws_.set_option(opt);
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    ioc_.restart();
    ioc_.run();
  }

 private:
  websocket::stream<tcp::socket&>& ws_;
  asio::io_context& ioc_;
};

// True for a request head the parser refused (rather than a connection that ended).
bool IsMalformedRequest(const beast::error_code& ec) {
  static const auto& http_category = beast::error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Writes the reply; to a HEAD request only its head, with the length the body would have.
void WriteReply(tcp::socket& socket, HttpResponse&& reply, unsigned version, bool keep_alive,
                beast::error_code& ec, bool head_only = false) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head_only) {
    http::response_serializer<http::string_body> serializer(res);
    http::write_header(socket, serializer, ec);
    return;
  }
  http::write(socket, res, ec);
}

void WritePlain(tcp::socket& socket, int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  beast::error_code ec;
  WriteReply(socket, std::move(r), 11, false, ec);
}

// Serves the requests of one connection, one after the other, until it ends or becomes a
// websocket connection that has been served.
void ServeRequests(HttpHandler& handler, tcp::socket& socket, asio::io_context& ioc) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  while (!ec) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        WritePlain(socket, 431, "Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        WritePlain(socket, 413, "Request Entity Too Large");  // declared too large
      } else if (IsMalformedRequest(ec)) {
        WritePlain(socket, 400, "Bad Request");  // a malformed request head
      }
      break;
    }
    auto& head = parser.get();
    std::optional<uint64_t> declared;
    if (boost::optional<uint64_t> length = parser.content_length()) declared = *length;
    const auto expect = head[http::field::expect];
    if (util::EqualFoldASCII(std::string_view(expect.data(), expect.size()), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, head.version()};
      http::write(socket, go_on, ec);
      if (ec) break;
    }
    if (!parser.is_done()) http::read(socket, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) WritePlain(socket, 413, "Request Entity Too Large");
      break;
    }

    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.version = static_cast<int>(head.version());
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.content_length = declared;
    request.body = std::move(head.body());
    bool keep_alive = head.keep_alive();

    HttpResponse reply = handler.Handle(request);
    if (reply.upgrade_websocket) {
      websocket::stream<tcp::socket&> ws(socket);
      ws.read_message_max(kMaxWebsocketMessageBytes);
      ws.set_option(websocket::stream_base::decorator([&reply](websocket::response_type& res) {
        for (const auto& [name, value] : reply.headers) res.set(name, value);
      }));
      head.body().clear();
      ws.accept(head, ec);
      if (!ec) {
        BeastWebsocketConn conn(ws, ioc);
        handler.ServeWebsocket(conn);
      }
      break;
    }
    keep_alive = keep_alive && !reply.close;
    WriteReply(socket, std::move(reply), head.version(), keep_alive, ec,
               head.method() == http::verb::head);
    if (!keep_alive) break;
  }
}

}  // namespace

HttpServer::~HttpServer() { CloseConnections(); }

Error HttpServer::Serve(stoppable_listener::StoppableListener& listener) {
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    Result<stoppable_listener::UniqueFd> conn = listener.Accept();
    if (!conn) {
      if (!conn.error().Is(stoppable_listener::TemporaryAcceptError())) return conn.error();
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      quorlog::Logf("http: Accept error: %s; retrying in %lldms", conn.error().c_str(),
                    static_cast<long long>(pause.count()));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    int fd = conn->get();
    {
      std::lock_guard lock(mu_);
      open_.insert(fd);
    }
    try {
      std::thread([this, fd] { ServeConnection(fd); }).detach();
      conn->release();
    } catch (const std::system_error& e) {
      std::lock_guard lock(mu_);
      open_.erase(fd);
      quorlog::Logf("error: http: cannot start a connection task: %s", e.what());
    }
  }
}

void HttpServer::CloseConnections() {
  std::unique_lock lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  all_closed_.wait(lock, [&] { return open_.empty(); });
}

void HttpServer::ServeConnection(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  const bool assigned = !ec;
  if (assigned) {
    try {
      ServeRequests(handler_, socket, ioc);
    } catch (const std::exception& e) {
      // Out of memory for a large body, and the like: this connection ends, serving goes on.
      quorlog::Logf("error: http: connection failed: %s", e.what());
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Unregister before the descriptor is closed, so that CloseConnections never shuts down
  // a number the system has already handed to someone else. `this` is not touched after
  // the lock is released: the server may be gone by then.
  {
    std::lock_guard lock(mu_);
    open_.erase(fd);
    if (open_.empty()) all_closed_.notify_all();
  }
  if (assigned) {
    beast::error_code ignored;
    socket.close(ignored);  // nothing to do when a timeout has closed it already
  } else {
    ::close(fd);
  }
}

}  // namespace quor::glue
