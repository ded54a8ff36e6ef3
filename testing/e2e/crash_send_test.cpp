// A sender killed (SIGKILL) in the middle of a burst of messages: two users' machines, each
// a quorappglue process driven over HTTP and "/notify" only, against one loopback
// messaging server. alice's machine dies at a known moment of a send: as the request
// reaches the server (never served), once the server has accepted the message (its reply
// never arrives), and after her store has committed it (the call has returned). Each time
// it starts again on its own directories and must send again in the same channel within
// one long-poll round; at the end every message the server accepted, and so every one
// whose send returned an id, is on both machines exactly once.

#include "quorlib/quortime/quortime.h"
#include "testing/e2e/two_machines.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quor {
namespace {

// SIGKILL to the child `pid`, and back only once it has died (it stays unreaped, for its
// FrontEnd): no line of it runs after this returns.
void KillAndAwait(pid_t pid) {
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

class CrashedSender : public testing::TwoMachinesTest {
 protected:
  // A poll round far longer than a send takes on a loaded machine under the sanitizers, so
  // that a poll held for a whole round shows a send that waited for one.
  static constexpr auto kRound = std::chrono::seconds(10);

  loopback::LoopbackOptions ServerOptions() const override {
    loopback::LoopbackOptions o = TwoMachinesTest::ServerOptions();
    o.poll_hold = kRound;
    return o;
  }

  // alice's program, dead, started again on its own directories and its account opened.
  void Restart() {
    alice_.program->Kill();
    alice_.program->Start();
    ASSERT_NO_FATAL_FAILURE(Begin(alice_, true));
  }

  // alice, just started again, sends `text`: it must be accepted before any poll of hers
  // has been held for a whole round, however the chain stood when her program died.
  void SendsWithinOnePollRound(const std::string& text, quortime::Time restarted) {
    std::optional<std::string> id = Send(alice_, text);
    ASSERT_TRUE(id && !id->empty()) << text;
    int collisions = 0;
    bool sent = false;
    for (const loopback::LoggedRequest& r : server().Log()) {
      if (r.account != alice_account_ || r.received < restarted) continue;
      if (r.target.find("send-message") != std::string::npos) {
        if (r.status == 409) ++collisions;
        if (r.status == 200) {
          sent = true;
          break;
        }
      }
      if (r.target.find("poll-notification") != std::string::npos && r.status == 200) {
        EXPECT_LT(r.answered - r.received, kRound)
            << "a whole poll round passed before " << text << " was accepted, after " << collisions
            << " collisions";
      }
    }
    EXPECT_TRUE(sent) << text;
  }
};

TEST_F(CrashedSender, KilledAtEachMomentOfASendSendsAgainAndNothingIsLostOrDoubled) {
  enum class Moment {
    kNone,
    kAsTheRequestArrives,
    kOnceAccepted,
    kOnceAcceptedPeerWrites,
    kOnceCommitted
  };
  const std::pair<std::string, Moment> burst[] = {
      {"one", Moment::kNone},
      {"two", Moment::kAsTheRequestArrives},
      {"three", Moment::kNone},
      {"four", Moment::kOnceAccepted},
      {"five", Moment::kNone},
      {"six", Moment::kOnceAcceptedPeerWrites},
      {"seven", Moment::kOnceCommitted},
      {"eight", Moment::kNone},
  };
  const auto kill_alice = [&] { KillAndAwait(alice_.program->Process().Pid()); };
  for (const auto& [text, moment] : burst) {
    SCOPED_TRACE(text);
    switch (moment) {
      case Moment::kNone:
        ASSERT_TRUE(Send(alice_, text).has_value());
        continue;
      case Moment::kAsTheRequestArrives:
        server().AddFault("POST", "action/account/send-message", loopback::Fault::Lose(kill_alice));
        ASSERT_FALSE(Send(alice_, text).has_value()) << "alice's program outlived the send";
        break;
      case Moment::kOnceAccepted:
      case Moment::kOnceAcceptedPeerWrites:
        server().AddFault("POST", "action/account/send-message",
                          loopback::Fault::CallAfter(kill_alice));
        ASSERT_FALSE(Send(alice_, text).has_value()) << "alice's program outlived the send";
        break;
      case Moment::kOnceCommitted:
        ASSERT_TRUE(Send(alice_, text).has_value());
        kill_alice();
        break;
    }
    if (moment == Moment::kOnceAcceptedPeerWrites) {
      ASSERT_TRUE(Send(bob_, "bob while alice is away").has_value());
    }
    const quortime::Time restarted = quortime::now();
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_NO_FATAL_FAILURE(SendsWithinOnePollRound(text + " again", restarted));
  }

  ASSERT_NO_FATAL_FAILURE(ExpectEveryAcceptedMessageOnceOnBoth());
}

}  // namespace
}  // namespace quor
