#include "testing/body_holders.h"

#include "testing/raw_connection.h"

#include <algorithm>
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

}  // namespace

BodyHolders::BodyHolders(int port, const BodyHolding& shape) {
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
  // A body of a JSON text without the token, exactly the declared length.
  const std::string start = R"({"params":[")", end = R"("]})";
  std::string body = start;
  body.resize(shape.declared - end.size(), 'a');
  body += end;
  std::mt19937_64 random(shape.seed + static_cast<uint32_t>(i));
  for (bool first = true; !stop_; first = false) {
    if (!first) std::this_thread::sleep_for(shape.pause);  // before the next body
    std::optional<RawConnection> c;
    try {
      c.emplace(port);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // refused: again soon
      continue;
    }
    Ending ending = Ending::kSilent;
    uint64_t sent = std::min(shape.sent, shape.declared);
    if (shape.random_endings) {
      ending = static_cast<Ending>(random() % 3);
      sent = ending == Ending::kWhole ? shape.declared : random() % (shape.declared + 1);
    }
    const std::string head =
        "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
        std::string(ending == Ending::kWhole ? "Connection: close\r\n" : "") +
        "Content-Length: " + std::to_string(shape.declared) + "\r\n\r\n";
    if (!c->Send(head)) continue;  // the server did not take the connection
    ++bodies_;
    bool going = true;
    for (uint64_t at = 0; going && at < sent && !stop_; at += kSend) {
      if (at != 0) std::this_thread::sleep_for(shape.pause);
      going = c->Send(std::string_view(body).substr(at, std::min(kSend, sent - at)));
    }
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
