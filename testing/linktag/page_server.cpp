/*
 * Answers test clients over loopback sockets with canned pages and keeps a record of what they
 * asked. Start prepares TLS when the mode needs it, opens the listener and launches AcceptLoop,
 * which gives every accepted descriptor to a thread running Serve. Serve acts by mode, and Answer
 * works alike on plain and TLS streams. These threads share the answers, the request log and the
 * set of open descriptors under mu_, while changed_ announces both a held answer's outcome and the
 * stop.
 */
#include "testing/linktag/page_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace quor::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// The request head, up to the blank line; empty when the peer closed first.
template <class Stream>
std::string ReadHead(Stream& stream) {
  std::string head;
  char buf[1024];
  boost::system::error_code ec;
  // The size is tested before each read, so an endless head ends the loop soon after 64 KiB and is
  // returned without its blank line. Bytes read past the blank line stay in the result, which is
  // harmless because callers use the first line alone.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const size_t n = stream.read_some(asio::buffer(buf), ec);
    if (ec) return {};
    head.append(buf, n);
  }
  return head;
}

}  // namespace

// Serve's TLS streams refer to this context, so it has to outlive the connection threads; Stop
// joins them before the members are destroyed.
struct PageServer::Tls {
  ssl::context context{ssl::context::tls_server};
};

PageServer::PageServer(Mode mode, loopback::Leaf leaf) : mode_(mode), leaf_(leaf) {}

PageServer::~PageServer() { Stop(); }

Result<int> PageServer::Start() {
  // The context is complete before the accept thread exists, which lets Serve use tls_ without
  // taking mu_. In the other modes tls_ stays null.
  if (mode_ == Mode::kHttps) {
    const auto& pki = loopback::TestPki::Get();
    tls_ = std::make_unique<Tls>();
    boost::system::error_code ec;
    tls_->context.use_certificate_chain(asio::buffer(pki.LeafPem(leaf_)), ec);
    if (!ec) {
      const BytesView key = pki.LeafKeyPem(leaf_).view();
      tls_->context.use_private_key(asio::buffer(key.data(), key.size()), ssl::context::pem, ec);
    }
    if (ec) return Failf("tls: %s", ec.message().c_str());
  }
  QUOR_TRY_ASSIGN(auto listener, stoppable_listener::StoppableListener::Listen("0"));
  listener_.emplace(std::move(listener));
  port_ = listener_->Port();
  accept_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

void PageServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Shutting down wakes a thread blocked in a read but leaves the descriptor open, because Serve
    // is the one that closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  if (listener_) listener_->Stop();
  // Once the accept thread has ended nothing more is added to threads_, so the swap below catches
  // every connection thread.
  if (accept_.joinable()) accept_.join();
  std::list<std::thread> threads;
  {
    // The threads are joined outside the lock, since each needs mu_ to finish Serve; joining under
    // it would deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void PageServer::Set(std::string path, PageAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[std::move(path)] = std::move(answer);
}

size_t PageServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<std::string> PageServer::RequestLines() const {
  std::lock_guard lock(mu_);
  return request_lines_;
}

std::optional<bool> PageServer::Held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [this] { return held_closed_early_.has_value() || stopped_; });
  return held_closed_early_;
}

void PageServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (conn.error() == stoppable_listener::StoppedError()) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Checked under the same lock that Stop takes: a connection is either in open_ before Stop
    // walks it, or dropped here.
    if (stopped_) return;
    ++connections_;
    const int fd = conn->release();
    open_.insert(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void PageServer::Serve(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (!ec) {
    switch (mode_) {
      case Mode::kHttps: {
        ssl::stream<tcp::socket&> stream(socket, tls_->context);
        stream.handshake(ssl::stream_base::server, ec);
        if (!ec) Answer(stream, fd);
        break;
      }
      case Mode::kPlain:
        Answer(socket, fd);
        break;
      case Mode::kStallTls: {
        std::unique_lock lock(mu_);
        // Not a byte is read or written; the connection just stays open until Stop sets stopped_
        // and notifies.
        changed_.wait(lock, [this] { return stopped_; });
        break;
      }
      case Mode::kProxy: {
        const std::string head = ReadHead(socket);
        if (!head.empty()) {
          {
            std::lock_guard lock(mu_);
            // Recorded before the reply goes out, so a client that has seen the 403 can rely on
            // finding its line in RequestLines.
            request_lines_.push_back(head.substr(0, head.find("\r\n")));
          }
          asio::write(socket, asio::buffer(std::string_view(
                                  "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")),
                      ec);
        }
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    // Erased before the close below: a closed number may be reused at once, and Stop would then
    // shut down an unrelated descriptor.
    open_.erase(fd);
  }
  // When assign failed the socket does not own the descriptor, so it is closed directly.
  if (socket.is_open()) {
    socket.close(ec);
  } else {
    ::close(fd);
  }
}

template <class Stream>
void PageServer::Answer(Stream& stream, int fd) {
  const std::string head = ReadHead(stream);
  if (head.empty()) return;
  const std::string line = head.substr(0, head.find("\r\n"));
  PageAnswer answer{404, {}, {}, 0};
  {
    std::lock_guard lock(mu_);
    request_lines_.push_back(line);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 give "/a". The
    // method is not looked at, and a line without a space looks up the empty path.
    const std::string target =
        sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto it = answers_.find(target); it != answers_.end()) answer = it->second;
  }
  // With a body of 100 bytes and held_rest 50 this announces 150, so the client knows that more is
  // due.
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                    "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(answer.body.size() + answer.held_rest) + "\r\n";
  for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += answer.body;
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(out), ec);
  if (ec || answer.held_rest == 0) return;

  // Hold: the client, having read what it needed, should close now. Wait for that, or
  // give up after ten seconds and send the rest.
  bool closed = false;
  // The limit applies to each recv, so arriving bytes start the ten seconds afresh. Reading the
  // raw descriptor bypasses the TLS stream, whose records are merely discarded here.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;  // FIN (perhaps after a TLS close_notify) or a reset
      break;
    }
    if (n < 0) break;  // time-out: the client kept the connection
    // TLS records (a close_notify alert) arrive before the FIN: keep reading.
  }
  if (!closed) asio::write(stream, asio::buffer(std::string(answer.held_rest, ' ')), ec);
  // Published after the write above, so Held does not report false before the server has tried to
  // send the rest.
  std::lock_guard lock(mu_);
  held_closed_early_ = closed;
  changed_.notify_all();
}

}  // namespace quor::testing
