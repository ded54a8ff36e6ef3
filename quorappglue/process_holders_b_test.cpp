// The real quorappglue binary held by a local process in ways that once kept the front end
// out or took more memory than the bounds allow: calls abandoned by their client, and bodies
// of bytes that are not UTF-8, without the token and with it. One row per way; in each,
// with the holders in place, every "BuildNumber" of the front end is answered within 5 s,
// and the process stays within its memory bound. Every row holds at least as many
// connections as there are slots, set small through the environment. Also: limits from the
// environment that are out of range.
//
// Memory is the child's peak resident size (VmHWM). Under AddressSanitizer the child runs
// without the allocator's quarantine, which would otherwise keep every freed body resident.

#include "quorappglue/process_under_test.h"
#include "testing/raw_connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quor::processtest {
namespace {

using testclient::RawConnection;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string RpcBody(const ProcessUnderTest& p, std::string_view method, std::string_view params) {
  return R"({"token":")" + p.Token() + R"(","method":")" + std::string(method) + R"(","params":[)" +
         std::string(params) + "]}";
}

std::string RpcHead(uint64_t length, std::string_view extra = "") {
  return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One "BuildNumber" of the front end, on a connection of its own. A connection closed
// without a reply (refused while every slot is taken) is made again, as a client sends an
// idempotent request again, until `give_up` after the first try. How long the answer took
// from the first try, or nullopt.
std::optional<milliseconds> FrontEndCall(const ProcessUnderTest& p, milliseconds give_up) {
  const std::string body = RpcBody(p, "BuildNumber", "{}");
  const Clock::time_point start = Clock::now();
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(start + give_up - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    RawConnection c(p.Port());
    if (c.Send(RpcHead(body.size(), "Connection: close\r\n") + body)) {
      std::optional<std::string> reply = c.ReadUntilClosed(left);
      if (reply && reply->find(kFortyTwo) != std::string::npos) {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      }
      if (!reply) return std::nullopt;  // no answer within the time left
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// What the front end got while a row's holders were in place.
struct FrontEndFigures {
  int calls = 0;
  int answered = 0;  // within 5 s
  milliseconds slowest{0};
};

// "BuildNumber" `count` times, 0.2 to 0.5 s apart, as the front end calls.
FrontEndFigures CallLikeTheFrontEnd(const ProcessUnderTest& p, int count) {
  FrontEndFigures f;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(200 + 100 * (i % 4)));
    ++f.calls;
    std::optional<milliseconds> took = FrontEndCall(p, std::chrono::seconds(5));
    if (!took) {
      f.slowest = std::chrono::seconds(5);
      continue;
    }
    ++f.answered;
    f.slowest = std::max(f.slowest, *took);
  }
  return f;
}

// The child's environment: the sanitizer's quarantine off (see the top of this file).
std::pair<std::string, std::string> NoQuarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  return {"ASAN_OPTIONS", options + "quarantine_size_mb=0"};
}

// A row's memory: its figure and its bound, in the unit the row names.
struct MemoryFigure {
  const char* unit = nullptr;  // null: the row has no memory bound
  double value = 0;
  double limit = 0;
};

struct HolderRow {
  const char* name;  // the row's test name
  const char* what;
  size_t slots;  // QUORAPPGLUE_MAX_CONNECTIONS
  // Puts at least `slots` holders in place against `p`, calls `front_end` while they are,
  // takes them away and checks what they were answered. Returns the row's memory figure.
  std::function<MemoryFigure(ProcessUnderTest& p, size_t slots,
                             const std::function<void()>& front_end)>
      hold;
};

// Clients that call "WaitForNotification" on a session without an account and close their
// connection 0.2 s later, as a page reload or an aborted fetch does: twice as many as
// there are slots, three times over. The front end comes once they have all closed.
MemoryFigure AbandonWaitingCalls(ProcessUnderTest& p, size_t slots,
                                 const std::function<void()>& front_end) {
  char dir_template[] = "/tmp/quorappglue_holders_XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string dir = dir_template;
  {
    RawConnection setup(p.Port());
    const std::string config = RpcBody(p, "Config",
                                       R"({"QuorLocalDatabaseDir":")" + dir +
                                           R"(","QuorServHost":"127.0.0.1","QuorServPort":"9"})");
    const std::string session = RpcBody(p, "NewSession", "{}");
    EXPECT_TRUE(setup.Send(RpcHead(config.size()) + config +
                           RpcHead(session.size(), "Connection: close\r\n") + session));
    std::optional<std::string> replies = setup.ReadUntilClosed();
    EXPECT_TRUE(replies && replies->find("\"SessionID\": 1") != std::string::npos)
        << replies.value_or("(no reply)");
  }
  const std::string wait = RpcBody(p, "WaitForNotification", R"({"SessionID":1})");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < 2 * slots; ++i) {
      clients.emplace_back([&] {
        RawConnection c(p.Port());
        if (!c.Send(RpcHead(wait.size()) + wait)) return;
        std::this_thread::sleep_for(milliseconds(200));
      });
    }
    for (std::thread& t : clients) t.join();
  }
  front_end();
  std::filesystem::remove_all(dir);
  return {};
}

// Bodies of `body` bytes sent by `senders` clients at once, each `start(i)` (what comes
// before the filler), `filler(i)` repeated, then `end(i)`. Every body is sent whole but for
// its last byte; once all have come that far, the last bytes go together, so that the
// program decodes them at once. `front_end` runs meanwhile. Returns the replies.
std::vector<std::string> SendBodies(const ProcessUnderTest& p, size_t senders, uint64_t body,
                                    const std::function<std::string(size_t)>& start,
                                    const std::function<std::string(size_t)>& filler,
                                    const std::function<std::string(size_t)>& end,
                                    const std::function<void()>& front_end) {
  std::vector<std::string> replies(senders);
  // The front end comes once every sender has begun its request: a connection that has sent
  // nothing yet may rightly be closed to make room for it.
  std::latch begun(static_cast<std::ptrdiff_t>(senders));
  std::barrier all_sent(static_cast<std::ptrdiff_t>(senders));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < senders; ++i) {
    threads.emplace_back([&, i] {
      RawConnection c(p.Port());
      const std::string first = start(i), last = end(i);
      std::string chunk;
      while (chunk.size() < kMiB) chunk += filler(i);
      uint64_t left = body - first.size() - last.size();
      bool closed = false;
      std::string reply;
      // A refusal is read as it comes: the program stops reading soon after it.
      bool going = c.Send(RpcHead(body, "Connection: close\r\n") + first);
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
      replies[i] = reply + c.ReadUntilClosed(std::chrono::seconds(120)).value_or("");
    });
  }
  begun.wait();
  front_end();
  for (std::thread& t : threads) t.join();
  return replies;
}

// A body without the token: what comes before its bulk of 0xFF bytes and after it, and a
// part of the reply it gets unless the budget refuses it.
struct FFBody {
  std::string start;
  std::string end;
  const char* reply;
};

const std::string kWrongToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A body of 120 MiB for each slot, each of the `shapes` in turn. The bodies being read
// share one budget; the process stays under 512 MiB.
MemoryFigure SendFFBodiesWithoutTheToken(ProcessUnderTest& p, size_t slots,
                                         const std::vector<FFBody>& shapes,
                                         const std::function<void()>& front_end) {
  constexpr uint64_t kBody = 120 * kMiB;
  auto shape = [&](size_t i) -> const FFBody& { return shapes[i % shapes.size()]; };
  p.ResetPeakMemory();
  std::vector<std::string> replies = SendBodies(
      p, slots, kBody, [&](size_t i) { return shape(i).start; },
      [](size_t) { return std::string("\xFF"); }, [&](size_t i) { return shape(i).end; },
      front_end);
  int refused = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string& r = replies[i];
    if (r.starts_with("HTTP/1.1 503 ")) {
      ++refused;
    } else {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ") && r.find(shape(i).reply) != std::string::npos)
          << "body " << i << ": " << r.substr(r.size() - std::min<size_t>(r.size(), 300));
    }
  }
  EXPECT_GE(refused, 1);
  return {"MiB", static_cast<double>(p.PeakMemoryBytes()) / kMiB, 512};
}

// Four "Config" calls with the token at once, each a body of `body` bytes whose bulk is a
// text of `filler` repeated, each answered with an error that holds `error`; the other
// slots are held by connections that never send, opened first. The process grows by three
// times the bodies at most.
MemoryFigure SendTextsWithTheToken(ProcessUnderTest& p, size_t slots, uint64_t body,
                                   const std::string& filler, const char* error,
                                   const std::function<void()>& front_end) {
  constexpr size_t kCalls = 4;
  std::vector<RawConnection> idle;
  for (size_t i = kCalls; i < slots; ++i) idle.emplace_back(p.Port());
  auto start = [&](size_t) {
    return R"({"token":")" + p.Token() + R"(","method":"Config","params":[{"QuorReleaseChannel":")";
  };
  const uint64_t before = p.MemoryBytes();
  p.ResetPeakMemory();
  std::vector<std::string> replies = SendBodies(
      p, kCalls, body, start, [&](size_t) { return filler; },
      [](size_t) { return std::string("\"}]}"); }, front_end);
  const uint64_t peak = p.PeakMemoryBytes();
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string& r = replies[i];
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ") && r.find(error) != std::string::npos)
        << "body " << i << ": " << r.substr(r.size() - std::min<size_t>(r.size(), 300));
    EXPECT_LT(r.size(), 64 * 1024u) << "body " << i;
  }
  return {"x the bodies", static_cast<double>(peak - std::min(peak, before)) / (body * kCalls), 3};
}

// The table: one way of holding the program a row.
const HolderRow kRows[] = {
    {"AbandonedWaitForNotification", "abandoned WaitForNotification", 4, AbandonWaitingCalls},
    {"FFBodiesWithoutTheToken", "0xFF bodies without the token", 16,
     [](ProcessUnderTest& p, size_t slots, const std::function<void()>& front_end) {
       return SendFFBodiesWithoutTheToken(
           p, slots,
           {{R"({"token":")" + kWrongToken +
                 R"(","method":"Config","params":[{"QuorReleaseChannel":")",
             "\"}]}", "Wrong token"},
            {"\xFF", "\xFF", "Unreadable data"}},
           front_end);
     }},
    // Texts read before the token is checked: none is copied.
    {"FFTokenMethodAndMemberNameWithoutTheToken",
     "0xFF token, method and member name without the token", 16,
     [](ProcessUnderTest& p, size_t slots, const std::function<void()>& front_end) {
       return SendFFBodiesWithoutTheToken(
           p, slots,
           {{R"({"method":"Config","params":[{}],"token":")", "\"}", "Wrong token"},
            {R"({"params":[{}],"method":")", R"(","token":")" + kWrongToken + "\"}", "Wrong token"},
            {R"({"\u0074)", R"(":1,"token":")" + kWrongToken + "\"}", "Wrong token"}},
           front_end);
     }},
    // Refused as arguments too large, before they are repaired: what the repair would add
    // passes a sixteenth of the body.
    {"FFTextsWithTheToken", "0xFF texts with the token", 8,
     [](ProcessUnderTest& p, size_t slots, const std::function<void()>& front_end) {
       return SendTextsWithTheToken(p, slots, 32 * kMiB, "\xFF",
                                    "Arguments too large: ", front_end);
     }},
    {"TextsOfOneFFInThreeWithTheToken", "texts of one 0xFF in three, with the token", 8,
     [](ProcessUnderTest& p, size_t slots, const std::function<void()>& front_end) {
       return SendTextsWithTheToken(p, slots, 8 * kMiB, "AA\xFF",
                                    "Arguments too large: ", front_end);
     }},
};

void PrintTo(const HolderRow& row, std::ostream* os) { *os << row.what; }

class HeldWithoutTheFrontEnd : public ::testing::TestWithParam<HolderRow> {};

TEST_P(HeldWithoutTheFrontEnd, TheFrontEndIsAnsweredWithinFiveSecondsAndMemoryStaysBounded) {
  const HolderRow& row = GetParam();
  ProcessOptions options;
  options.env = {{"QUORAPPGLUE_MAX_CONNECTIONS", std::to_string(row.slots)}, NoQuarantine()};
  ProcessUnderTest p(options);
  ASSERT_GT(p.Port(), 0);
  FrontEndFigures f;
  MemoryFigure memory = row.hold(p, row.slots, [&] { f = CallLikeTheFrontEnd(p, 8); });
  EXPECT_EQ(f.answered, f.calls) << "answered within 5 s";
  EXPECT_GT(f.calls, 0);
  if (memory.unit != nullptr) EXPECT_LE(memory.value, memory.limit) << memory.unit;
  std::printf("%s: %d of %d calls answered within 5 s, the slowest in %lld ms", row.what,
              f.answered, f.calls, static_cast<long long>(f.slowest.count()));
  if (memory.unit != nullptr) {
    std::printf("; peak %.2f %s (limit %.0f)", memory.value, memory.unit, memory.limit);
  }
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldWithoutTheFrontEnd, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HolderRow>& info) {
                           return std::string(info.param.name);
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
    const std::string head = RpcHead(body.size(), "Connection: close\r\n");
    RawConnection conn(p.Port());
    ASSERT_TRUE(conn.Send(head.substr(0, 20)));
    std::this_thread::sleep_for(milliseconds(50));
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
