#include "testing/body_holders.h"

#include "testing/raw_connection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quor::testclient {
namespace {

// The bytes of each send of a body.
constexpr uint64_t kSend = 256 * 1024;

enum class Ending { kSilent, kWhole, kDropped };

// Every body is a JSON text without the token: these bytes, 'a's, and the closing ones.
constexpr std::string_view kOpening = R"({"params":[")", kClosing = R"("]})";

std::string LongestText(const BodyHolding& shape) {
  std::string text(kOpening);
  text.resize(std::max(shape.declared, shape.declared_max) - kClosing.size(), 'a');
  return text;
}

// Bytes [at, at + n) of a body of `length` bytes, of `text` and then of kClosing; in
// `scratch` when they take of both.
std::string_view BodyBytes(const std::string& text, uint64_t length, uint64_t at, uint64_t n,
                           std::string& scratch) {
  const uint64_t text_bytes = length - kClosing.size();
  if (at + n <= text_bytes) return std::string_view(text).substr(at, n);
  scratch.clear();
  if (at < text_bytes) scratch.append(text, at, text_bytes - at);
  const uint64_t from = std::max(at, text_bytes) - text_bytes;
  scratch.append(kClosing.substr(from, at + n - text_bytes - from));
  return scratch;
}

// The line that begins a chunk of `n` bytes.
std::string ChunkLine(uint64_t n) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  return std::string(digits, end) + "\r\n";
}

}  // namespace

BodyHolders::BodyHolders(int port, const BodyHolding& shape) : text_(LongestText(shape)) {
  for (int i = 0; i < shape.clients; ++i) {
    clients_.emplace_back([this, port, shape, i] { Client(port, shape, i); });
  }
}

BodyHolders::~BodyHolders() { Stop(); }

BodyHoldingFigures BodyHolders::Stop() {
  stop_ = true;
  for (std::thread& t : clients_) t.join();
  clients_.clear();
  return Figures();
}

BodyHoldingFigures BodyHolders::Figures() const {
  return {bodies_.load(), ended_by_server_.load(), whole_.load(), dropped_.load()};
}

void BodyHolders::Client(int port, const BodyHolding& shape, int i) {
  std::mt19937_64 random(shape.seed + static_cast<uint32_t>(i));
  std::string scratch;
  for (bool first = true; !stop_; first = false) {
    if (!first) std::this_thread::sleep_for(shape.pause);  // before the next body
    std::optional<RawConnection> c;
    try {
      c.emplace(port);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // refused: again soon
      continue;
    }
    uint64_t length = shape.declared;
    bool chunked = false;
    Ending ending = Ending::kSilent;
    uint64_t sent = std::min(shape.sent, length);
    if (shape.random_endings) {
      if (shape.declared_max > shape.declared) {
        length += random() % (shape.declared_max - shape.declared + 1);
      }
      if (shape.chunked_sometimes) chunked = random() % 2 == 1;
      ending = static_cast<Ending>(random() % 3);
      sent = ending == Ending::kWhole ? length : random() % (length + 1);
    }
    const std::string head =
        "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
        std::string(ending == Ending::kWhole ? "Connection: close\r\n" : "") +
        (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                 : "Content-Length: " + std::to_string(length) + "\r\n") +
        "\r\n";
    if (!c->Send(head)) continue;  // the server did not take the connection
    ++bodies_;
    bool going = true;
    for (uint64_t at = 0; going && at < sent && !stop_; at += kSend) {
      if (at != 0) std::this_thread::sleep_for(shape.pause);
      const uint64_t n = std::min(kSend, sent - at);
      const std::string_view bytes = BodyBytes(text_, length, at, n, scratch);
      going = chunked ? c->Send(ChunkLine(n)) && c->Send(bytes) && c->Send("\r\n")
                      : c->Send(bytes);
    }
    if (going && chunked && ending == Ending::kWhole) going = c->Send("0\r\n\r\n");
    if (!going) {
      ++ended_by_server_;
      continue;
    }
    if (ending == Ending::kDropped) {
      ++dropped_;
      continue;
    }
    // Silent, or whole and waiting for the reply: until the server ends the connection.
    while (!stop_) {
      if (c->ClosedWithin(50)) {
        ++(ending == Ending::kWhole ? whole_ : ended_by_server_);
        break;
      }
    }
  }
}

}  // namespace quor::testclient
