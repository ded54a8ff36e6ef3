#include "testing/loopback/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "quorlib/quorlog/log.h"

namespace quor::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kApiPrefix = "/quor/api/1.0/";
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

// The head of a reply announcing `content_length` body bytes.
std::string Head(const Reply& reply, size_t content_length, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                     "\r\n";
  for (const auto& [name, value] : reply.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// True for a request the parser refused (rather than a connection that ended).
bool IsMalformed(const beast::error_code& ec) {
  static const auto& http_category = beast::error_code(http::error::bad_method).category();
  return ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

Request ToRequest(http::request<http::string_body>& head, bool tls) {
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  r.tls = tls;
  for (const auto& field : head) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(head.body());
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

}  // namespace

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

ConnectionServer::~ConnectionServer() { Stop(); }

Result<int> ConnectionServer::Start() {
  if (tls_) {
    beast::error_code ec;
    tls_->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                  ssl::context::no_tlsv1_1,
                              ec);
    if (!ec) tls_->context.use_certificate_chain(asio::buffer(tls_->identity.cert_pem), ec);
    if (!ec) {
      BytesView key = tls_->identity.key_pem->view();
      tls_->context.use_private_key(asio::buffer(key.data(), key.size()), ssl::context::pem, ec);
    }
    if (ec) return Failf("tls: %s", ec.message().c_str());
  }
  QUOR_TRY_ASSIGN(auto listener, stoppable_listener::StoppableListener::Listen("0"));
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
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    JoinFinished();
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the descriptor closes with `conn`
    const int fd = conn->release();
    open_.insert(fd);
    Conn& c = conns_.emplace_back();
    c.thread = std::thread([this, fd, &c] { ServeConnection(fd, c); });
  }
}

void ConnectionServer::JoinFinished() {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done.load()) {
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
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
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
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return;
    }
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) return;
    const bool keep_alive = parser.get().keep_alive();
    Request request = ToRequest(parser.get(), tls);

    Outcome out = handler_.Serve(request);
    switch (out.kind) {
      case Outcome::Kind::kDrop:
        return;
      case Outcome::Kind::kStall:
        handler_.WaitForStop();
        return;
      case Outcome::Kind::kTruncate: {
        const std::string& body = out.reply.body;
        const size_t keep = std::min(out.keep_body_bytes, body.size());
        std::string bytes = Head(out.reply, std::max(body.size(), keep + 1), true);
        bytes.append(body, 0, keep);
        asio::write(stream, asio::buffer(bytes), ec);
        return;
      }
      case Outcome::Kind::kReply: {
        std::string bytes = Head(out.reply, out.reply.body.size(), !keep_alive);
        bytes += out.reply.body;
        asio::write(stream, asio::buffer(bytes), ec);
        if (ec || !keep_alive) return;
        break;
      }
    }
  }
}

void ConnectionServer::Stop() {
  if (listener_) listener_->Stop();
  if (accept_.joinable()) accept_.join();
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    conns.splice(conns.end(), conns_);
  }
  for (Conn& c : conns) c.thread.join();
}

}  // namespace quor::loopback
