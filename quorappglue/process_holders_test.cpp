// The real quorappglue binary while a local process without the token holds every
// connection slot in one shape or another: a legitimate client calling "BuildNumber" now
// and then is answered, each call within 5 s. One row per shape; each row holds at least as
// many connections as there are slots, with small limits set through the environment so
// that a row takes seconds.
//
// The legitimate client calls on a kept-alive connection and, as browsers do with a
// request they may send again, sends its call again on a new connection when the kept-alive
// one ends before any byte of a reply (it was closed to make room between two calls).

#include "quorappglue/process_under_test.h"
#include "testing/http_test_client.h"
#include "testing/raw_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::processtest {
namespace {

using namespace std::chrono_literals;
using testclient::HttpClient;
using testclient::RawConnection;
using Clock = std::chrono::steady_clock;

constexpr int kSlots = 16;

// What a holder has to go on.
struct Holding {
  int port;
  std::string token;
  const std::atomic<bool>& stop;

  // Waits `d` unless the holding stops first; true when it goes on.
  bool Pause(std::chrono::milliseconds d) const {
    for (auto until = Clock::now() + d; Clock::now() < until;) {
      if (stop) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(10ms, until - Clock::now()));
    }
    return !stop;
  }
};

// One shape of holding: holds one connection in the shape until the server ends it or the
// holding stops. Each holder repeats it on a new connection.
struct HolderRow {
  const char* name;
  // The row's limits, as the environment sets them.
  std::vector<std::pair<std::string, std::string>> env;
  int holders;  // never fewer than the slots
  std::function<void(const Holding&)> hold;
};

std::ostream& operator<<(std::ostream& out, const HolderRow& row) { return out << row.name; }

std::string PostHead(uint64_t length, const std::string& extra = "") {
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends `head`, then `body` a byte every `every`, until the server ends the connection.
void Trickle(const Holding& h, const std::string& head, const std::string& body,
             std::chrono::milliseconds every) {
  RawConnection c(h.port);
  if (!c.Send(head)) return;
  for (char byte : body) {
    if (!h.Pause(every) || c.ClosedWithin(0) || !c.Send(std::string_view(&byte, 1))) return;
  }
  while (h.Pause(every) && !c.ClosedWithin(0)) {
  }
}

// The opening of a "/notify" websocket as a browser sends it, with `extra` fields.
std::string WebsocketOpening(const std::string& extra = "") {
  return "GET /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: http://localhost:3000\r\n" +
         extra + "\r\n";
}

// Holds a connection open after `opening` without sending more, until the server ends it.
void Silent(const Holding& h, const std::string& opening) {
  RawConnection c(h.port);
  if (!c.Send(opening)) return;
  while (h.Pause(50ms) && !c.ClosedWithin(0)) {
  }
}

const HolderRow kRows[] = {
    {"a trickled declared length",
     {{"QUORAPPGLUE_BODY_BUDGET_BYTES", std::to_string(4 * kMiB)}},
     kSlots,
     [](const Holding& h) {
       Trickle(h, PostHead(2 * kMiB), std::string(2 * kMiB, 'x'), 500ms);
     }},
    {"a slow body",
     {},
     kSlots,
     [](const Holding& h) { Trickle(h, PostHead(100'000), std::string(100'000, 'x'), 1000ms); }},
    {"pipelined calls whose replies are never read",
     {},
     kSlots,
     [](const Holding& h) {
       // A small receive buffer, never read: the server's replies back up at once.
       int fd = ::socket(AF_INET, SOCK_STREAM, 0);
       int small = 4096;
       ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
       sockaddr_in addr{};
       addr.sin_family = AF_INET;
       addr.sin_port = htons(static_cast<uint16_t>(h.port));
       addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
         const std::string body =
             R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","method":"BuildNumber","params":[{}]})";
         const std::string call = PostHead(body.size()) + body;
         for (;;) {
           // Calls while the server takes them; then waits until it ends the connection.
           if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) continue;
           if (errno != EAGAIN && errno != EWOULDBLOCK) break;
           pollfd p{fd, POLLRDHUP, 0};
           if (::poll(&p, 1, 50) != 0 || h.stop) break;
         }
       }
       ::close(fd);
     }},
    {"a head sent a byte at a time, with reconnects",
     {},
     kSlots,
     [](const Holding& h) {
       Trickle(h, "P", "OST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n",
               500ms);
     }},
    {"silent websockets, with reconnects",
     {},
     kSlots,
     [](const Holding& h) { Silent(h, WebsocketOpening()); }},
    {"upgrades that carry bodies",
     {{"QUORAPPGLUE_BODY_BUDGET_BYTES", std::to_string(4 * kMiB)}},
     kSlots,
     [](const Holding& h) {
       Silent(h, WebsocketOpening("Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(kMiB) + "\r\n") +
                     std::string(kMiB, ' '));
     }},
};

class HeldSlots : public ::testing::TestWithParam<HolderRow> {};

// With the holders in place, every call of the legitimate client is answered within 5 s.
TEST_P(HeldSlots, TheFrontEndIsAnsweredWithin5s) {
  const HolderRow& row = GetParam();
  ASSERT_GE(row.holders, kSlots);
  ProcessOptions options;
  options.env = row.env;
  options.env.emplace_back("QUORAPPGLUE_MAX_CONNECTIONS", std::to_string(kSlots));
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < row.holders; ++i) {
    holders.emplace_back([&] {
      const Holding holding{p.Port(), p.Token(), stop};
      while (!stop) {
        try {
          row.hold(holding);
        } catch (const std::runtime_error&) {
          // not connected: the server refused it
        }
        holding.Pause(20ms);
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the holders take the slots

  const std::string call =
      R"({"token":")" + p.Token() + R"(","method":"BuildNumber","params":[{}]})";
  int calls = 0, answered = 0;
  long long slowest_ms = 0;
  std::optional<HttpClient> client;
  for (const Clock::time_point end = Clock::now() + 6s; Clock::now() < end;) {
    ++calls;
    const Clock::time_point start = Clock::now();
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok && Clock::now() - start < 5s; ++attempt) {
      try {
        if (!client || attempt > 0) client.emplace(p.Port());
        ok = client->PostRPC(call).body == kFortyTwo;
      } catch (const std::runtime_error&) {
        client.reset();
      }
    }
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    slowest_ms = std::max(slowest_ms, took);
    if (ok && took < 5000) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + (calls * 37) % 300));
  }
  stop = true;
  for (std::thread& t : holders) t.join();
  EXPECT_TRUE(p.Running());

  p.Stop();
  const std::vector<std::string> lines = p.LogLines();
  auto count = [&lines](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  std::printf(
      "%s: %d of %d calls answered within 5 s, the slowest after %lld ms; %ld connections "
      "closed for room (%ld in a request), %ld refused\n",
      row.name, answered, calls, slowest_ms, count("which made no progress for the longest"),
      count(", in a request)"), count("warning: http: refused the connection"));
  EXPECT_EQ(answered, calls) << row.name << ": slowest " << slowest_ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HeldSlots, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HolderRow>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace quor::processtest
