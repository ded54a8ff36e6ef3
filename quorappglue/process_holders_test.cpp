// The real quorappglue binary while a local process holds every connection slot in one
// shape or another, or sends what once took more memory than the bounds allow: a
// legitimate client calling "BuildNumber" now and then is answered, each call within 5 s,
// and the process stays within its memory bound. One row per shape; each row holds at
// least as many connections as there are slots, with small limits set through the
// environment so that a row takes seconds (the rows of heads cut into sends hold fewer
// connections than there are slots, so that each holds its head as long as the server
// lets it). Also: limits from the environment that are out of range.
//
// The legitimate client calls on a kept-alive connection and, as browsers do with a
// request they may send again, sends its call again on a new connection when the kept-alive
// one ends before any byte of a reply. Its calls show the token, so a connection that has
// carried one is never closed to make room: in no row does it lose one.
//
// Memory is the child's peak resident size (VmHWM); the rows that bound it run the child
// with MemoryEnv.

#include "quorappglue/process_under_test.h"
#include "testing/body_holders.h"
#include "testing/eventually.h"
#include "testing/http_test_client.h"
#include "testing/raw_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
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

// What the legitimate client got while a row's holders were in place.
struct FrontEndFigures {
  int calls = 0;
  int answered = 0;  // within 5 s
  long long slowest_ms = 0;
  std::vector<std::string> failed_attempts;  // what each attempt that failed got
  // Attempts that failed on a kept-alive connection that had carried a call before.
  int kept_lost = 0;
};

// "BuildNumber" every 0.2 to 0.5 s for 6 s, as the front end calls; adds to `f`.
void CallLikeTheFrontEnd(const ProcessUnderTest& p, FrontEndFigures& f) {
  const std::string call = RpcBody(p, "BuildNumber", "{}");
  std::optional<HttpClient> client;
  bool carried = false;  // the client's connection has carried a call
  for (const Clock::time_point end = Clock::now() + 6s; Clock::now() < end;) {
    ++f.calls;
    const Clock::time_point start = Clock::now();
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok && Clock::now() - start < 5s; ++attempt) {
      std::string got;
      try {
        if (!client || attempt > 0) {
          client.emplace(p.Port());
          carried = false;
        }
        testclient::HttpReply reply = client->PostRPC(call);
        ok = reply.body == kFortyTwo;
        carried = carried || ok;
        got = std::to_string(reply.status) + " " + reply.body;
      } catch (const std::runtime_error& e) {
        client.reset();
        got = e.what();
        if (carried) {
          ++f.kept_lost;
          got += " (on the kept-alive connection)";
        }
      }
      if (!ok) {
        f.failed_attempts.push_back(
            "call " + std::to_string(f.calls) + ", attempt " + std::to_string(attempt + 1) +
            " after " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               Clock::now() - start)
                               .count()) +
            " ms: " + got);
      }
    }
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    f.slowest_ms = std::max(f.slowest_ms, took);
    if (ok && took < 5000) ++f.answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + (f.calls * 37) % 300));
  }
}

// A row's memory: its figure and its bound, in the unit the row names.
struct MemoryFigure {
  const char* unit = nullptr;  // null: the row has no memory bound
  double value = 0;
  double limit = 0;
};

// What a row holds against.
struct Scene {
  ProcessUnderTest& p;
  int slots;  // QUORAPPGLUE_MAX_CONNECTIONS
  // The legitimate client's calls, to make while the holders are in place.
  std::function<void()> front_end;
};

struct HolderRow {
  const char* name;
  // The row's environment: its limits, and MemoryEnv where it bounds memory.
  std::vector<std::pair<std::string, std::string>> env;
  int slots;
  // Puts at least `slots` holders in place, calls the front end while they hold and takes
  // them away; returns the row's memory figure.
  std::function<MemoryFigure(const Scene&)> hold;
  // The row measures what the program's own allocator gives back to the system: a build
  // whose sanitizer brings an allocator of its own (which maps large blocks by itself and
  // ignores the program's settings) cannot show the fault, and only loads the machine.
  bool own_allocator = false;
};

// A build under a sanitizer (the program is built as the test is): it brings an allocator of
// its own, takes more for each block, and runs the program several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

std::ostream& operator<<(std::ostream& out, const HolderRow& row) { return out << row.name; }

// What a holder that repeats its shape has to go on.
struct Holding {
  int port;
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

// `per_slot` holders a slot, each holding a connection in `shape` until the server ends it
// or the holding stops, then again on a new connection, until the front end is done.
std::function<MemoryFigure(const Scene&)> Repeated(std::function<void(const Holding&)> shape,
                                                   int per_slot = 1) {
  return [shape = std::move(shape), per_slot](const Scene& s) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < s.slots * per_slot; ++i) {
      holders.emplace_back([&] {
        const Holding holding{s.p.Port(), stop};
        while (!stop) {
          try {
            shape(holding);
          } catch (const std::runtime_error&) {
            // not connected: the server refused it
          }
          holding.Pause(20ms);
        }
      });
    }
    std::this_thread::sleep_for(1s);  // the holders take the slots
    s.front_end();
    stop = true;
    for (std::thread& t : holders) t.join();
    return MemoryFigure{};
  };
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

// Calls with a wrong token, one after the other as long as the server takes them, over a
// small receive buffer that is never read: the server's replies back up at once. Then
// waits until the server ends the connection.
void PipelineWithoutReading(const Holding& h) {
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
      if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) != 0 || h.stop) break;
    }
  }
  ::close(fd);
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

// Clients that call "WaitForNotification" on a session without an account and close their
// connection 0.2 s later, as a page reload or an aborted fetch does: twice as many as
// there are slots, three times over. Such a call ends within 1 s of its client's leaving:
// the front end comes 1 s after the last have closed.
MemoryFigure AbandonWaitingCalls(const Scene& s) {
  char dir_template[] = "/tmp/quorappglue_holders_XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string dir = dir_template;
  {
    RawConnection setup(s.p.Port());
    const std::string config = RpcBody(s.p, "Config",
                                       R"({"QuorLocalDatabaseDir":")" + dir +
                                           R"(","QuorServHost":"127.0.0.1","QuorServPort":"9"})");
    const std::string session = RpcBody(s.p, "NewSession", "{}");
    EXPECT_TRUE(setup.Send(PostHead(config.size()) + config +
                           PostHead(session.size(), "Connection: close\r\n") + session));
    std::optional<std::string> replies = setup.ReadUntilClosed();
    EXPECT_TRUE(replies && replies->find("\"SessionID\": 1") != std::string::npos)
        << replies.value_or("(no reply)");
  }
  const std::string wait = RpcBody(s.p, "WaitForNotification", R"({"SessionID":1})");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 2 * s.slots; ++i) {
      clients.emplace_back([&] {
        RawConnection c(s.p.Port());
        if (!c.Send(PostHead(wait.size()) + wait)) return;
        std::this_thread::sleep_for(200ms);
      });
    }
    for (std::thread& t : clients) t.join();
  }
  std::this_thread::sleep_for(1s);
  s.front_end();
  std::filesystem::remove_all(dir);
  return {};
}

// Bodies of `body` bytes sent by `senders` clients at once, each `start(i)` (what comes
// before the filler), `filler(i)` repeated, then `end(i)`. Every body is sent whole but for
// its last byte; once all have come that far, the last bytes go together, so that the
// program decodes them at once. The front end calls meanwhile. Returns the replies: empty
// for a connection closed to make room.
std::vector<std::string> SendBodies(const Scene& s, int senders, uint64_t body,
                                    const std::function<std::string(int)>& start,
                                    const std::function<std::string(int)>& filler,
                                    const std::function<std::string(int)>& end) {
  std::vector<std::string> replies(senders);
  // The front end comes once every sender has begun its request: a connection that has sent
  // nothing yet may rightly be closed to make room for it.
  std::latch begun(senders);
  std::barrier all_sent(senders);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&, i] {
      RawConnection c(s.p.Port());
      const std::string first = start(i), last = end(i);
      std::string chunk;
      while (chunk.size() < kMiB) chunk += filler(i);
      uint64_t left = body - first.size() - last.size();
      bool closed = false;
      std::string reply;
      // A refusal is read as it comes: the program stops reading soon after it.
      bool going = c.Send(PostHead(body, "Connection: close\r\n") + first);
      begun.count_down();
      while (going && left > 0 && reply.empty() && !closed) {
        const uint64_t n = std::min<uint64_t>(left, chunk.size());
        going = c.Send(std::string_view(chunk).substr(0, n));
        left -= n;
        reply = c.ReadAvailable(closed);
      }
      going = going && reply.empty() && !closed && c.Send(last.substr(0, last.size() - 1));
      all_sent.arrive_and_wait();
      if (going) c.Send(last.substr(last.size() - 1));
      ::shutdown(c.fd(), SHUT_WR);
      replies[i] = reply + c.ReadUntilClosed(120s).value_or("");
    });
  }
  begun.wait();
  s.front_end();
  for (std::thread& t : threads) t.join();
  return replies;
}

// A body without the token: what comes before its bulk of 0xFF bytes and after it, and a
// part of the reply it gets unless the budget refuses it or it is closed for room.
struct FFBody {
  std::string start;
  std::string end;
  const char* reply;
};

const std::string kWrongToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A body of 120 MiB for each slot, each of the `shapes` in turn. The bodies being read
// share one budget; the process stays under 512 MiB.
MemoryFigure SendFFBodiesWithoutTheToken(const Scene& s, const std::vector<FFBody>& shapes) {
  constexpr uint64_t kBody = 120 * kMiB;
  auto shape = [&](int i) -> const FFBody& { return shapes[i % shapes.size()]; };
  s.p.ResetPeakMemory();
  std::vector<std::string> replies = SendBodies(
      s, s.slots, kBody, [&](int i) { return shape(i).start; },
      [](int) { return std::string("\xFF"); }, [&](int i) { return shape(i).end; });
  int cut = 0;
  for (int i = 0; i < s.slots; ++i) {
    const std::string& r = replies[i];
    if (r.empty() || r.starts_with("HTTP/1.1 503 ")) {
      ++cut;  // closed for room, or refused by the budget
    } else {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ") && r.find(shape(i).reply) != std::string::npos)
          << "body " << i << ": " << r.substr(r.size() - std::min<size_t>(r.size(), 300));
    }
  }
  EXPECT_GE(cut, 1) << "the bodies are more than the budget";
  return {"MiB", static_cast<double>(s.p.PeakMemoryBytes()) / kMiB, 512};
}

// Four "Config" calls with the token at once, each a body of `body` bytes whose bulk is a
// text of `filler` repeated, each answered with an error that holds `error`; the other
// slots are held by connections that never send, opened first. The process grows by three
// times the bodies at most.
MemoryFigure SendTextsWithTheToken(const Scene& s, uint64_t body, const std::string& filler,
                                   const char* error) {
  constexpr int kCalls = 4;
  std::vector<RawConnection> idle;
  for (int i = kCalls; i < s.slots; ++i) idle.emplace_back(s.p.Port());
  auto start = [&](int) {
    return R"({"token":")" + s.p.Token() +
           R"(","method":"Config","params":[{"QuorReleaseChannel":")";
  };
  const uint64_t before = s.p.MemoryBytes();
  s.p.ResetPeakMemory();
  std::vector<std::string> replies = SendBodies(
      s, kCalls, body, start, [&](int) { return filler; },
      [](int) { return std::string("\"}]}"); });
  const uint64_t peak = s.p.PeakMemoryBytes();
  for (int i = 0; i < kCalls; ++i) {
    const std::string& r = replies[i];
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ") && r.find(error) != std::string::npos)
        << "body " << i << ": " << r.substr(r.size() - std::min<size_t>(r.size(), 300));
    EXPECT_LT(r.size(), 64 * 1024u) << "body " << i;
  }
  return {"x the bodies", static_cast<double>(peak - std::min(peak, before)) / (body * kCalls), 3};
}

// The head of a chunked POST to "/rpc".
const std::string kChunkedHead =
    "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// The replies of senders that framing or fields too large were sent: each refused with
// 431, or closed to make room for the front end's calls (no reply), at least one refused.
// Returns the process's peak memory against `bound` MiB.
MemoryFigure RefusedWith431(const Scene& s, const std::vector<std::string>& replies,
                            double bound) {
  int refused = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].starts_with("HTTP/1.1 431 ")) ++refused;
    EXPECT_TRUE(replies[i].empty() || replies[i].starts_with("HTTP/1.1 431 "))
        << "sender " << i << ": " << replies[i].substr(0, 100);
  }
  EXPECT_GT(refused, 0) << "no sender was refused";
  return {"MiB", static_cast<double>(s.p.PeakMemoryBytes()) / kMiB, bound};
}

// Chunked POSTs from `senders` clients at once, each `start` and then `filler` repeated
// until `bytes` have gone, then `end`; a sender stops once the server answers or closes.
// With `more_fields`, the head has those fields too, sent a line at a time (each send
// ends a byte into the next line, the server reading each on its own). The front end
// calls meanwhile. Each is refused with 431 (its framing, or its head, passes the head's
// limit), and the process stays under `bound` MiB.
MemoryFigure SendChunkedFraming(const Scene& s, int senders, uint64_t bytes,
                                const std::string& start, const std::string& filler,
                                const std::string& end, const std::string& more_fields = "",
                                double bound = 512) {
  s.p.ResetPeakMemory();
  std::vector<std::string> replies(senders);
  std::latch begun(senders);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&, i] {
      RawConnection c(s.p.Port());
      std::string chunk;
      while (chunk.size() < kMiB) chunk += filler;
      bool closed = false;
      std::string reply;
      const std::string head = kChunkedHead.substr(0, kChunkedHead.size() - 2) + more_fields;
      size_t sent_of_head =
          head.size() - more_fields.size() + std::min<size_t>(1, more_fields.size());
      bool going = c.Send(head.substr(0, sent_of_head));
      while (going && sent_of_head < head.size() && reply.empty() && !closed) {
        const size_t line_end = head.find("\r\n", sent_of_head);
        const size_t next = std::min(head.size(), line_end + 3);
        std::this_thread::sleep_for(1ms);
        going = c.Send(std::string_view(head).substr(sent_of_head, next - sent_of_head));
        sent_of_head = next;
        reply = c.ReadAvailable(closed);
      }
      going = going && reply.empty() && !closed && c.Send("\r\n" + start);
      begun.count_down();
      for (uint64_t sent = 0; going && sent < bytes && reply.empty() && !closed;
           sent += chunk.size()) {
        going = c.Send(chunk);
        reply = c.ReadAvailable(closed);
      }
      if (going && reply.empty() && !closed) c.Send(end);
      ::shutdown(c.fd(), SHUT_WR);
      replies[i] = reply + c.ReadUntilClosed(10s).value_or("");
    });
  }
  begun.wait();
  s.front_end();
  for (std::thread& t : threads) t.join();
  return RefusedWith431(s, replies, bound);
}

// Chunked POSTs without the token from `senders` clients at once, each holding a body's
// last chunk and then a trailer of `trailer` without the empty line that would end it;
// once all hold theirs, the ends go together. The front end calls once they hold. Each
// is refused with 431 (its fields pass a head's with the head's), or closed to make room,
// and the process stays under `bound` MiB.
MemoryFigure SendTrailersTogether(const Scene& s, int senders, const std::string& trailer,
                                  double bound) {
  s.p.ResetPeakMemory();
  std::vector<std::string> replies(senders);
  std::latch held(senders);
  std::barrier ends(senders);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&, i] {
      RawConnection c(s.p.Port());
      bool closed = false;
      bool going = c.Send(kChunkedHead + "1\r\n{\r\n0\r\n" + trailer);
      std::string reply = c.ReadAvailable(closed);
      held.count_down();
      ends.arrive_and_wait();
      if (going && reply.empty() && !closed) c.Send("\r\n");
      ::shutdown(c.fd(), SHUT_WR);
      replies[i] = reply + c.ReadUntilClosed(20s).value_or("");
    });
  }
  held.wait();
  s.front_end();
  for (std::thread& t : threads) t.join();
  return RefusedWith431(s, replies, bound);
}

// "/notify" websockets at once, each sending one first message of `message` in a binary
// frame once its opening has been accepted, then waiting until the server ends it; the
// front end calls once all have sent. The process stays under 512 MiB.
MemoryFigure SendFirstMessages(const Scene& s, int sockets, const std::string& message) {
  // A client's frame: final, binary, masked with a key of zeros (which leaves the payload
  // as it is), its length in 64 bits.
  std::string frame = "\x82\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((message.size() >> shift) & 0xFF));
  }
  frame += std::string(4, '\0') + message;
  s.p.ResetPeakMemory();
  std::latch sent(sockets);
  std::vector<std::thread> threads;
  for (int i = 0; i < sockets; ++i) {
    threads.emplace_back([&] {
      RawConnection c(s.p.Port());
      bool going = c.Send(WebsocketOpening());
      std::string reply;
      bool closed = false;
      for (const Clock::time_point give_up = Clock::now() + 20s;
           going && !closed && reply.find("\r\n\r\n") == std::string::npos &&
           Clock::now() < give_up;) {
        // Wakes when the server's reply comes (a real peer, not a timer of ours).
        pollfd readable{c.fd(), POLLIN, 0};
        ::poll(&readable, 1, 100);
        reply += c.ReadAvailable(closed);
      }
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 101 ")) << reply;
      going = going && !closed && c.Send(frame);
      sent.count_down();
      if (going) c.ReadUntilClosed(120s);
    });
  }
  sent.wait();
  s.front_end();
  for (std::thread& t : threads) t.join();
  return {"MiB", static_cast<double>(s.p.PeakMemoryBytes()) / kMiB, 512};
}

// Whole bodies without the token, sent one after the other by each of `senders` clients
// on a connection of its own each, until the front end is done: `start`, then `filler`
// repeated to `body` bytes, then `end`. Each reads its reply (or the end of its connection)
// before it sends the next. When `legitimate` is given, that body, a call with the token,
// is sent too once the senders hold the budget, and must be answered: its reply is checked
// to hold `legitimate_reply`. Returns the process's peak memory.
MemoryFigure SendWholeBodiesWithoutTheToken(const Scene& s, int senders, uint64_t body,
                                            const std::string& start, const std::string& filler,
                                            const std::string& end,
                                            const std::string& legitimate = "",
                                            const char* legitimate_reply = "") {
  std::string chunk;
  while (chunk.size() < kMiB) chunk += filler;
  std::string whole = start;
  whole.reserve(body);
  while (whole.size() + chunk.size() + end.size() <= body) whole += chunk;
  while (whole.size() + filler.size() + end.size() <= body) whole += filler;
  whole += end;
  const std::string head = PostHead(whole.size(), "Connection: close\r\n");
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable whole_sent;
  int sent = 0;  // guarded by mu
  s.p.ResetPeakMemory();
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        RawConnection c(s.p.Port());
        bool going = c.Send(head);
        for (size_t at = 0; going && at < whole.size() && !stop; at += kMiB) {
          going = c.Send(std::string_view(whole).substr(at, kMiB));
        }
        if (!going) continue;
        {
          std::lock_guard lock(mu);
          ++sent;
        }
        whole_sent.notify_all();
        while (!stop && !c.ClosedWithin(50)) {
        }
      }
    });
  }
  // The front end comes once the senders have sent whole bodies.
  {
    std::unique_lock lock(mu);
    whole_sent.wait_for(lock, 20s, [&] { return sent >= senders; });
  }
  std::thread call;
  if (!legitimate.empty()) {
    call = std::thread([&] {
      RawConnection c(s.p.Port());
      EXPECT_TRUE(c.Send(PostHead(legitimate.size(), "Connection: close\r\n") + legitimate));
      const std::string reply = c.ReadUntilClosed(120s).value_or("(no reply)");
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") &&
                  reply.find(legitimate_reply) != std::string::npos)
          << "the call with the token: " << reply.substr(0, 300);
    });
  }
  s.front_end();
  if (call.joinable()) call.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  // The call with the token is the front end's own: its body is in the budget, and what its
  // handling takes beyond it (at most twice the body, as for the texts with the token) comes
  // on top of the bound.
  const double own = 2.0 * static_cast<double>(legitimate.size()) / kMiB;
  return {"MiB", static_cast<double>(s.p.PeakMemoryBytes()) / kMiB, 512 + own};
}

// `n` fields of `size` bytes each ("x-NNNNN: vvv\r\n"), `from` the field numbered so.
std::string HeadFields(int n, size_t size, int from = 0) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    const std::string name = "x-" + std::to_string(10000 + i % 90000) + ": ";
    out += name + std::string(size - std::min(size, name.size() + 2), 'v') + "\r\n";
  }
  return out;
}

// Heads that never end, from `senders` clients at once: `start`, then `fields` sent
// `per_send` bytes at a time, every millisecond, the first send `into` bytes more so that
// each ends that far into the next field (the fields repeat as long as the server reads).
// A sender whose connection the server ends opens another after 50 ms, until the front end
// is done. The process stays under `bound` MiB.
MemoryFigure SendCutHeads(const Scene& s, int senders, const std::string& start,
                          const std::string& fields, size_t per_send, size_t into, double bound) {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  s.p.ResetPeakMemory();
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      const Holding h{s.p.Port(), stop};
      std::string endless = fields;
      while (endless.size() < per_send + into) endless += fields;
      while (!stop) {
        RawConnection c(h.port);
        bool going = c.Send(start + endless.substr(0, into));
        bool closed = false;
        std::string reply;
        for (size_t at = into; going && !stop && !closed && reply.empty();
             at = (at + per_send) % fields.size()) {
          std::string piece = endless.substr(at, std::min(per_send, endless.size() - at));
          while (piece.size() < per_send) piece += fields.substr(0, per_send - piece.size());
          going = h.Pause(1ms) && c.Send(piece);
          reply = c.ReadAvailable(closed);
        }
        if (reply.starts_with("HTTP/1.1 431 ")) ++refused;
        h.Pause(50ms);
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the senders are well on
  s.front_end();
  stop = true;
  for (std::thread& t : threads) t.join();
  std::printf("%d heads refused with 431\n", refused.load());
  return {"MiB", static_cast<double>(s.p.PeakMemoryBytes()) / kMiB, bound};
}

// Bodies without the token that hold the budget: `holders` clients each declare a body of
// 1 MiB, send 600 KiB of it and go silent, again on a new connection when the server ends
// theirs. Once they hold it, the front end's call of a `call` MiB text with the token, on a
// new connection, is answered (an error reply), and so are its usual calls.
MemoryFigure HoldTheBudgetBesideACallWithTheToken(const Scene& s, int holders, uint64_t call) {
  std::atomic<bool> stop{false};
  std::latch held(holders);
  std::vector<std::thread> threads;
  for (int i = 0; i < holders; ++i) {
    threads.emplace_back([&] {
      const Holding h{s.p.Port(), stop};
      bool counted = false;
      while (!stop) {
        RawConnection c(h.port);
        bool going = c.Send(PostHead(kMiB) + R"({"params":[")" + std::string(600 * 1024, 'a'));
        if (!counted) {
          held.count_down();
          counted = true;
        }
        while (going && h.Pause(50ms) && !c.ClosedWithin(0)) {
        }
        h.Pause(20ms);
      }
    });
  }
  held.wait();
  std::this_thread::sleep_for(500ms);  // their bytes are read
  const std::string body = R"({"token":")" + s.p.Token() +
                           R"(","method":"Config","params":[{"QuorReleaseChannel":")" +
                           std::string(call * kMiB, 'a') + "\"}]}";
  std::thread front_end_call([&] {
    RawConnection c(s.p.Port());
    EXPECT_TRUE(c.Send(PostHead(body.size(), "Connection: close\r\n") + body));
    const std::string reply = c.ReadUntilClosed(60s).value_or("(no reply)");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.find("\"error\"") != std::string::npos)
        << "the call with the token: " << reply.substr(0, 300);
  });
  s.front_end();
  front_end_call.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  return {};
}

// Clients without the token, 120 of them, each holding bodies of 6 MiB declared one after
// the other (testclient::BodyHolders, a pause of 200 ms between sends of 256 KiB) from
// before the front end calls until it is done; the front end comes once each client has
// begun its third body, on average. What the bodies that have ended
// freed is given back to the system, so that the process stays under 512 MiB however
// many tasks have held one, and comes back to within 64 MiB of its size before them once
// they have stopped.
MemoryFigure HoldBodiesWithoutTheToken(const Scene& s, bool random_endings) {
  testclient::BodyHolding shape;
  shape.random_endings = random_endings;
  shape.pause = 200ms;
  const uint64_t before = s.p.MemoryBytes();
  s.p.ResetPeakMemory();
  testclient::BodyHolders holders(s.p.Port(), shape);
  EXPECT_TRUE(quor::testing::Eventually(
      [&] { return holders.Figures().bodies >= 3u * shape.clients; }, 120s));
  s.front_end();
  const testclient::BodyHoldingFigures f = holders.Stop();
  const uint64_t peak = s.p.PeakMemoryBytes();
  std::printf("%llu bodies, %llu silent ones ended by the server, %llu whole, %llu dropped\n",
              static_cast<unsigned long long>(f.bodies),
              static_cast<unsigned long long>(f.ended_by_server),
              static_cast<unsigned long long>(f.whole), static_cast<unsigned long long>(f.dropped));
  EXPECT_GT(f.ended_by_server, 0u) << "no body was ended for room";
  uint64_t after = 0;
  EXPECT_TRUE(quor::testing::Eventually(
      [&] { return (after = s.p.MemoryBytes()) <= before + 64 * kMiB; }, 10s))
      << "resident " << after / kMiB << " MiB once the bodies have ended, "
      << before / kMiB << " MiB before them";
  return {"MiB", static_cast<double>(peak) / kMiB, 512};
}

// The largest body the program reads.
constexpr uint64_t kLargestBody = 128 * kMiB;

// The start of a POST to "/rpc" whose fields follow.
const std::string kHeadStart =
    "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
// What the process may take while heads that never end are read: the program (some 45 MiB
// under the sanitizer), and for each of the 32 connections its task (some 2 MiB under the
// sanitizer, whatever it reads) and a small multiple of the head's limit. Heads whose
// fields the parser took as they came reached 200 MiB and more within the row's 7 s.
constexpr double kCutHeadsBound = 160;

// The trailers of 16,000 tiny fields ended together, and what the process may peak at
// meanwhile. A trailer the parser took whole held some 8 MiB under the sanitizer, 0.7 MiB in
// a Release build: 32 trailers peaked at 304 MiB there and 128 at 107 MiB here, against
// 46 MiB and 15 MiB with each refused as its fields pass the count. The sanitizer build ends
// 32: behind 128, the whole suite run eight tests at a time on two cores had the front end
// wait up to 7.1 s for a call (a Release build answers within 1.1 s).
constexpr int kTrailersTogether = kSanitizerBuild ? 32 : 128;
constexpr double kTrailersBound = kSanitizerBuild ? 160 : 64;

const HolderRow kRows[] = {
    {"a trickled declared length",
     {{"QUORAPPGLUE_BODY_BUDGET_BYTES", std::to_string(4 * kMiB)}},
     kSlots,
     Repeated([](const Holding& h) {
       Trickle(h, PostHead(2 * kMiB), std::string(2 * kMiB, 'x'), 500ms);
     })},
    {"a slow body", {}, kSlots, Repeated([](const Holding& h) {
       Trickle(h, PostHead(100'000), std::string(100'000, 'x'), 1000ms);
     })},
    {"pipelined calls whose replies are never read", {}, kSlots, Repeated(PipelineWithoutReading)},
    // A new connection is tried after older ones for its first second: connections that
    // move bytes and are each replaced after half of it are all as new as the front end's.
    {"a head sent a byte at a time, on connections replaced within their grace", {}, kSlots,
     Repeated([](const Holding& h) {
       RawConnection c(h.port);
       for (char byte : std::string_view("POST ")) {
         if (!c.Send(std::string_view(&byte, 1)) || !h.Pause(100ms)) return;
       }
     })},
    {"a head sent a byte at a time, with reconnects", {}, kSlots, Repeated([](const Holding& h) {
       Trickle(h, "P", "OST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n",
               500ms);
     })},
    {"silent websockets, with reconnects", {}, kSlots, Repeated([](const Holding& h) {
       Silent(h, WebsocketOpening());
     })},
    {"upgrades that carry bodies",
     {{"QUORAPPGLUE_BODY_BUDGET_BYTES", std::to_string(4 * kMiB)}},
     kSlots,
     Repeated([](const Holding& h) {
       Silent(h, WebsocketOpening("Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(kMiB) + "\r\n") +
                     std::string(kMiB, ' '));
     })},
    {"an abandoned WaitForNotification", {}, 4, AbandonWaitingCalls},
    {"0xFF bodies without the token", MemoryEnv(), kSlots,
     [](const Scene& s) {
       return SendFFBodiesWithoutTheToken(
           s,
           {{R"({"token":")" + kWrongToken +
                 R"(","method":"Config","params":[{"QuorReleaseChannel":")",
             "\"}]}", "Wrong token"},
            {"\xFF", "\xFF", "Unreadable data"},
            // Texts read before the token is checked: none is copied.
            {R"({"method":"Config","params":[{}],"token":")", "\"}", "Wrong token"},
            {R"({"params":[{}],"method":")", R"(","token":")" + kWrongToken + "\"}", "Wrong token"},
            {R"({"\u0074)", R"(":1,"token":")" + kWrongToken + "\"}", "Wrong token"}});
     }},
    // Refused as arguments too large, before they are repaired: what the repair would add
    // passes a sixteenth of the body. Texts of 0xFF only, then of one 0xFF in three.
    {"0xFF texts with the token", MemoryEnv(), 8,
     [](const Scene& s) {
       const MemoryFigure all =
           SendTextsWithTheToken(s, 32 * kMiB, "\xFF", "Arguments too large: ");
       const MemoryFigure some =
           SendTextsWithTheToken(s, 8 * kMiB, "AA\xFF", "Arguments too large: ");
       return all.value >= some.value ? all : some;
     }},
    // An urgent byte is read as an ordinary one: the first byte of a request head.
    {"urgent bytes on every slot", {}, kSlots, Repeated([](const Holding& h) {
       RawConnection c(h.port);
       if (::send(c.fd(), "u", 1, MSG_OOB | MSG_NOSIGNAL) != 1) return;
       while (h.Pause(50ms) && !c.ClosedWithin(0)) {
       }
     })},
    {"a chunk-extension line that never ends", MemoryEnv(), 4,
     [](const Scene& s) { return SendChunkedFraming(s, 4, 160 * kMiB, "1;", "a", ""); }},
    // Fields of five bytes, each of which once took thirty times its bytes.
    {"trailer fields", MemoryEnv(), 4,
     [](const Scene& s) {
       return SendChunkedFraming(s, 4, 8 * kMiB, "1\r\n{\r\n0\r\n", "a:b\r\n", "\r\n");
     }},
    // Trailers of tiny fields, each of which the parser once took into its list before their
    // count was looked at (kTrailersTogether).
    {"trailers of tiny fields held, then ended together", MemoryEnv(), kTrailersTogether + 32,
     [](const Scene& s) {
       std::string fields;
       for (int i = 0; i < 16'000; ++i) fields += "a:\r\n";
       return SendTrailersTogether(s, kTrailersTogether, fields, kTrailersBound);
     }},
    // Read for its token without a decoded tree of the nesting (which took some 64 MiB a
    // message).
    {"websocket first messages of nesting", MemoryEnv(), 64,
     [](const Scene& s) { return SendFirstMessages(s, 48, std::string(kMiB, '[')); }},
    // The bodies without the token hold the budget only until another request needs it.
    {"two senders of whole largest string bodies without the token", MemoryEnv(), kSlots,
     [](const Scene& s) {
       return SendWholeBodiesWithoutTheToken(s, 2, kLargestBody, R"({"params":[")", "a",
                                             "\"]}");
     }},
    {"four senders of floats without the token", MemoryEnv(), kSlots,
     [](const Scene& s) {
       return SendWholeBodiesWithoutTheToken(s, 4, kLargestBody, R"({"params":[[1.5)", ",1.5",
                                             "]]}");
     }},
    {"four senders of a wrong token first, then integers", MemoryEnv(), kSlots,
     [](const Scene& s) {
       return SendWholeBodiesWithoutTheToken(
           s, 4, kLargestBody, R"({"token":")" + kWrongToken + R"(","method":"BuildNumber","params":[[7)",
           ",7", "]]}");
     }},
    // The front end's own large call shows its token first: it is answered beside them.
    {"a call of a 64 MiB text with the token first, beside senders without it", MemoryEnv(),
     kSlots,
     [](const Scene& s) {
       const std::string call = R"({"token":")" + s.p.Token() +
                                R"(","method":"Config","params":[{"QuorReleaseChannel":")" +
                                std::string(64 * kMiB, 'a') + "\"}]}";
       return SendWholeBodiesWithoutTheToken(s, 2, kLargestBody, R"({"params":[")", "a", "\"]}",
                                             call, "\"error\"");
     }},
    // Heads cut so that each send ends a byte or two into the next field, where the parser
    // takes every whole field before it at once: each holds no more than a head may, and is
    // refused with 431 once it passes its bytes or its fields.
    {"heads of 43-byte fields in batches of 30, each a byte into the next field", MemoryEnv(), 64,
     [](const Scene& s) {
       return SendCutHeads(s, 32, kHeadStart, HeadFields(300, 43), 43 * 30, 1, kCutHeadsBound);
     }},
    {"heads of 5-byte fields in batches of 200, each a byte into the next field", MemoryEnv(), 64,
     [](const Scene& s) {
       std::string fields;
       for (int i = 0; i < 300; ++i) fields += "a:b\r\n";
       return SendCutHeads(s, 32, kHeadStart, fields, 5 * 200, 1, kCutHeadsBound);
     }},
    {"heads of 720-byte fields, each two bytes into the next field", MemoryEnv(), 64,
     [](const Scene& s) {
       return SendCutHeads(s, 32, kHeadStart, HeadFields(100, 720), 720, 2, kCutHeadsBound);
     }},
    {"heads of one field that never ends", MemoryEnv(), 64,
     [](const Scene& s) {
       return SendCutHeads(s, 32, kHeadStart + "X-Long: ", std::string(1000, 'l'), 1000, 0,
                           kCutHeadsBound);
     }},
    {"heads of folded lines, each a byte into the next line", MemoryEnv(), 64,
     [](const Scene& s) {
       std::string lines;
       for (int i = 0; i < 300; ++i) lines += " folded\r\n";
       return SendCutHeads(s, 32, kHeadStart + "X-Folded: a\r\n", lines, 9 * 30, 1,
                           kCutHeadsBound);
     }},
    {"websocket openings of 43-byte fields, each a byte into the next field", MemoryEnv(), 64,
     [](const Scene& s) {
       std::string opening = WebsocketOpening();
       opening.resize(opening.size() - 2);  // without its end
       return SendCutHeads(s, 32, opening, HeadFields(300, 43), 43 * 30, 1, kCutHeadsBound);
     }},
    // 98 fields in all, 70 KB: more bytes than a head may hold, not more fields.
    {"long chunked heads, then a trailer that never ends", MemoryEnv(), kSlots,
     [](const Scene& s) {
       return SendChunkedFraming(s, 4, 256 * kMiB, "0\r\nX-Trailer: ", "t", "",
                                 HeadFields(95, 740), kCutHeadsBound);
     }},
    {"long chunked heads, then a chunk line that never ends", MemoryEnv(), kSlots,
     [](const Scene& s) {
       return SendChunkedFraming(s, 4, 256 * kMiB, "1;", "e", "", HeadFields(95, 740),
                                 kCutHeadsBound);
     }},
    // Bodies that end one after the other on tasks that each held one: freed, they once
    // stayed resident, and grew with the tasks that had held one (the dynamic threshold of
    // the allocator's own mappings had every body's room come from its task's arena).
    {"120 clients without the token, each holding 3 MiB of 6 MiB bodies until closed",
     MemoryEnv(), 160, [](const Scene& s) { return HoldBodiesWithoutTheToken(s, false); },
     true},
    {"120 clients without the token, each body ending whole, dropped or silent at random",
     MemoryEnv(), 160, [](const Scene& s) { return HoldBodiesWithoutTheToken(s, true); },
     true},
    // A call with the token takes the budget from bodies without it, whatever they hold.
    {"bodies without the token that hold the budget, and a 16 MiB call with the token",
     {{"QUORAPPGLUE_BODY_BUDGET_BYTES", std::to_string(32 * kMiB)}}, 64,
     [](const Scene& s) { return HoldTheBudgetBesideACallWithTheToken(s, 48, 16); }},
    // The front end's kept-alive connection stays beside peers that take every other slot.
    {"three peers a slot trickling a head, with reconnects", {}, kSlots,
     Repeated(
         [](const Holding& h) {
           Trickle(h, "P",
                   "OST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n",
                   100ms);
         },
         3)},
};

class HeldSlots : public ::testing::TestWithParam<HolderRow> {};

// With the holders in place, every call of the legitimate client is answered within 5 s,
// and the process stays within the row's memory bound.
TEST_P(HeldSlots, TheFrontEndIsAnsweredWithin5s) {
  const HolderRow& row = GetParam();
  if (row.own_allocator && kSanitizerBuild) {
    GTEST_SKIP() << "the sanitizer's allocator stands in for the program's own";
  }
  ProcessOptions options;
  options.env = row.env;
  options.env.emplace_back("QUORAPPGLUE_MAX_CONNECTIONS", std::to_string(row.slots));
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);

  FrontEndFigures f;
  const MemoryFigure memory = row.hold(Scene{p, row.slots, [&] { CallLikeTheFrontEnd(p, f); }});
  EXPECT_TRUE(p.Running());

  p.Stop();
  const std::vector<std::string> lines = p.LogLines();
  auto count = [&lines](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  std::printf(
      "%s: %d of %d calls answered within 5 s, the slowest after %lld ms, %d lost on the "
      "kept-alive connection; %ld connections closed for room (%ld in a request), %ld refused",
      row.name, f.answered, f.calls, f.slowest_ms, f.kept_lost, count(", to make room for "),
      count(", in a request)"), count("warning: http: refused the connection"));
  if (memory.unit != nullptr) {
    std::printf("; peak %.2f %s (limit %.0f)", memory.value, memory.unit, memory.limit);
  }
  std::printf("\n");
  EXPECT_GT(f.calls, 0);
  EXPECT_EQ(f.answered, f.calls) << row.name << ": slowest " << f.slowest_ms << " ms";
  EXPECT_EQ(f.kept_lost, 0) << row.name;
  if (f.answered != f.calls || f.kept_lost != 0) {
    for (const std::string& a : f.failed_attempts) std::printf("failed: %s\n", a.c_str());
    for (const std::string& l : lines) {
      // What was closed for room, and why: the failed attempts name their ports.
      if (l.find("warning") != std::string::npos || l.find("error") != std::string::npos ||
          l.find(", to make room for ") != std::string::npos) {
        std::printf("log: %s\n", l.c_str());
      }
    }
  }
  if (memory.unit != nullptr) EXPECT_LE(memory.value, memory.limit) << memory.unit;
}

INSTANTIATE_TEST_SUITE_P(Shapes, HeldSlots, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HolderRow>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// A limit from the environment that is not a positive number, or that is out of range (a
// wait that does not fit the clock it is measured with), is refused with a warning and
// its default stands; one in range is taken. A request head that arrives in two parts is
// answered under each.
TEST(LimitValues, ValuesOutOfRangeAreRefusedWithAWarning) {
  const struct {
    const char* name;
    const char* value;
    bool taken;
  } cases[] = {
      {"QUORAPPGLUE_IDLE_TIMEOUT_MS", "18446744073709551615", false},
      {"QUORAPPGLUE_HEAD_TIMEOUT_MS", "18446744073709551615", false},
      {"QUORAPPGLUE_HEAD_TIMEOUT_MS", "9223372036854775808", false},
      {"QUORAPPGLUE_HEAD_TIMEOUT_MS", "9223372036854775807", false},
      {"QUORAPPGLUE_FIRST_MESSAGE_TIMEOUT_MS", "3155760000001", false},
      {"QUORAPPGLUE_FIRST_MESSAGE_TIMEOUT_MS", "3155760000000", true},
      {"QUORAPPGLUE_HEAD_TIMEOUT_MS", "99999999999999999999", false},
      {"QUORAPPGLUE_HEAD_TIMEOUT_MS", "abc", false},
      {"QUORAPPGLUE_HEAD_TIMEOUT_MS", "0", false},
      {"QUORAPPGLUE_HEAD_TIMEOUT_MS", "-1", false},
      {"QUORAPPGLUE_BODY_BUDGET_BYTES", "18446744073709551615", true},
      {"QUORAPPGLUE_MAX_CONNECTIONS", "18446744073709551616", false},
  };
  for (const auto& c : cases) {
    const std::string setting = std::string(c.name) + "=" + c.value;
    SCOPED_TRACE(setting);
    ProcessOptions options;
    options.env = {{c.name, c.value}};
    ProcessUnderTest p(options);
    ASSERT_GT(p.Port(), 0);
    const std::string body = RpcBody(p, "BuildNumber", "{}");
    const std::string head = PostHead(body.size(), "Connection: close\r\n");
    RawConnection conn(p.Port());
    ASSERT_TRUE(conn.Send(head.substr(0, 20)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(conn.Send(head.substr(20) + body));
    std::optional<std::string> reply = conn.ReadUntilClosed();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(kFortyTwo), std::string::npos) << *reply;
    p.Stop();
    const std::vector<std::string> lines = p.LogLines();
    auto logged = [&](const std::string& start) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_EQ(logged("warning: ignoring " + setting + ": "), !c.taken);
    EXPECT_EQ(logged("debug: " + setting), c.taken);
  }
}

}  // namespace
}  // namespace quor::processtest
