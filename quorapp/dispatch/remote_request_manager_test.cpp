// The remote request manager inside a started dispatcher, with scripted requests, a
// recording sequencer and a manual clock.

#include "quorapp/dispatch/remote_request_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorapp/dispatch/dispatcher.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "testing/dispatch/fake_requests.h"
#include "testing/log_capture.h"

namespace quor::dispatch {
namespace {

using namespace std::chrono_literals;
using quor::testing::CaptureSink;
using quor::testing::LogCapture;
using quor::testing::dispatch::AwaitLogLine;
using quor::testing::dispatch::FakeLocal;
using quor::testing::dispatch::FakeRemote;
using quor::testing::dispatch::Journal;
using quor::testing::dispatch::Outcome;
using quor::testing::dispatch::Probe;
using quor::testing::dispatch::RecordingSequencer;
using Script = FakeRemote::Script;
using Lines = std::vector<std::string>;

// Runs the manager as part of a whole dispatcher and observes it from outside: journal_ gives the
// order of steps, the log capture gives the messages, and clock_ gives the waits asked for. Retry
// waits pass only when a test advances the manual clock, so no test sits through a real delay.
class RemoteManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto internal = std::make_shared<DispatcherInternal>();
    // The sequencer writes to the same journal as the fake requests, so divert phases and request
    // steps form one ordered list.
    internal->Sequencer = std::make_shared<RecordingSequencer>(journal_);
    internal_ = internal;
    dispatcher_ = StartDispatcher(halt_.Token(), internal_, clock_);
  }
  void TearDown() override {
    // Halt comes first because the remote manager's destructor joins its task without pausing it;
    // with halt still open, that join would not return.
    halt_.Close();
    dispatcher_.reset();
  }

  // Puts a scripted remote request and returns its probe. The manager owns the request from then
  // on, so the probe is the test's way to see the answer.
  Probe PutRemote(const std::string& name, Script script = {}) {
    auto [r, probe] = FakeRemote::Make(name, journal_, std::move(script));
    dispatcher_->remoteRequestManager().Put(std::move(r));
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(probe);
  }
  // The waits the manager has asked its clock for, in seconds.
  std::vector<int64_t> WaitSeconds() {
    std::vector<int64_t> out;
    for (auto d : clock_->Waits()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }
  int LogCount(const std::string& text) { return capture_.sink().Count(text); }

  // Members are destroyed in reverse order, so the capture, declared first, outlives everything
  // below it that may still log.
  LogCapture capture_{CaptureSink::Form::kBody};
  Journal journal_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Signal halt_;
  std::shared_ptr<const DispatcherInternal> internal_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Shared by the case table and the assertion, so the error that comes back can be compared with
// the very one the script sent.
const Error kRefused = Error::New("dial tcp: connection refused");

// One request, one attempt: which step answers, what the journal shows, what is logged.
struct OutcomeCase {
  const char* name;
  Script script;
  Lines journal;           // between StartDivert and EndDivert
  std::string answer;      // the status LocalWrite handled, or the error text
  std::string logLine;     // a line the attempt logs ("" for none in particular)
  bool poolPaused;         // LocalWrite ran, with the pool paused around it
};

// WithParamInterface adds GetParam without bringing in a second Test base, which lets the cases
// reuse the fixture above.
class RemoteOutcome : public RemoteManagerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(RemoteOutcome, OneAnswerFromTheRightStep) {
  const OutcomeCase& c = GetParam();
  Probe p = PutRemote("r", c.script);
  auto answer = p.Await();
  ASSERT_TRUE(answer);
  // The answer is given inside the divert phase, so it can arrive before the attempt is over.
  // EndDivert comes after the pool has been started again, so the journal and the log counts below
  // are settled once it is seen.
  ASSERT_TRUE(journal_.AwaitCount("EndDivert"));
  // Brings both kinds of answer to text: a handled status of 409 becomes "409", an error gives its
  // message.
  EXPECT_EQ(answer->has_value() ? std::to_string(**answer) : answer->error().Text(), c.answer);
  // front() needs at least one outcome, which is why the LocalReadFalse case scripts a 200
  // although its transport step is not reached.
  if (c.script.outcomes.front().transportError) {
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), kRefused) << "the transport's error itself, not a copy of its text";
  }
  Lines want{"StartDivert"};
  want.insert(want.end(), c.journal.begin(), c.journal.end());
  want.push_back("EndDivert");
  EXPECT_EQ(journal_.Lines(), want);
  EXPECT_EQ(*p.answers, 1);
  EXPECT_EQ(LogCount("debug: RemoteRequestManager: Put: r"), 1);
  EXPECT_EQ(LogCount("debug: processOneRequest: request r"), 1);
  if (!c.logLine.empty()) {
    EXPECT_EQ(LogCount(c.logLine), 1) << c.logLine;
  }
  EXPECT_EQ(LogCount("debug: Pause: done"), c.poolPaused ? 1 : 0);
  // StartDispatcher's Start, and one more after the LocalWrite.
  EXPECT_EQ(LogCount("debug: requestpool Start: starting RequestPool of size 3"), c.poolPaused ? 2 : 1);
}

// processOneRequest singles out only 500 and 503, so 409 and 502 go to LocalWrite just as 200
// does. There is no 503 case because the test expects a single attempt, and a 503 would leave the
// request unanswered until the clock moved. The empty first argument leaves the suite name without
// a prefix.
INSTANTIATE_TEST_SUITE_P(
    , RemoteOutcome,
    ::testing::Values(
        OutcomeCase{"Ok", {{Outcome::Status(200)}}, {"r LocalRead", "r Transport", "r LocalWrite 200"}, "200", "", true},
        OutcomeCase{"Conflict", {{Outcome::Status(409)}}, {"r LocalRead", "r Transport", "r LocalWrite 409"}, "409", "",
                    true},
        OutcomeCase{"BadGateway", {{Outcome::Status(502)}}, {"r LocalRead", "r Transport", "r LocalWrite 502"}, "502",
                    "", true},
        OutcomeCase{"InternalServerError",
                    {{Outcome::Status(500, "db down")}},
                    {"r LocalRead", "r Transport", "r ServerError: processOneRequest: r: internal server error: db down"},
                    "processOneRequest: r: internal server error: db down",
                    "error: processOneRequest: r: internal server error: db down",
                    false},
        OutcomeCase{"TransportError",
                    {{Outcome::TransportError(kRefused)}},
                    {"r LocalRead", "r Transport", "r ServerError: dial tcp: connection refused"},
                    "dial tcp: connection refused",
                    "error: processOneRequest: r: dial tcp: connection refused",
                    false},
        OutcomeCase{"LocalReadFalse",
                    {{Outcome::Status(200)}, false},
                    {"r LocalRead"},
                    "LocalRead failed",
                    "debug: processOneRequest: r: LocalRead returns false",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// r1 is held in its LocalWrite until all three are put, so r2 and r3 have to queue. r2 gets a 500
// to show that a failed request still ends its divert phase and lets the next one run.
TEST_F(RemoteManagerTest, RequestsPutBackToBackRunOneAfterAnotherInPutOrder) {
  Signal allPut;
  Script first;
  first.duringWrite = [&] { allPut.Wait(); };  // the others are queued while r1 is in progress
  Probe p1 = PutRemote("r1", std::move(first));
  Probe p2 = PutRemote("r2", {{Outcome::Status(500, "x")}});
  Probe p3 = PutRemote("r3");
  allPut.Close();
  for (Probe* p : {&p1, &p2, &p3}) ASSERT_TRUE(p->Await());
  // r3 answers before its divert phase ends, so the journal is complete only at the third
  // EndDivert.
  ASSERT_TRUE(journal_.AwaitCount("EndDivert", 3));
  const Lines want{"StartDivert", "r1 LocalRead", "r1 Transport", "r1 LocalWrite 200", "EndDivert",
                   "StartDivert", "r2 LocalRead", "r2 Transport",
                   "r2 ServerError: processOneRequest: r2: internal server error: x", "EndDivert",
                   "StartDivert", "r3 LocalRead", "r3 Transport", "r3 LocalWrite 200", "EndDivert"};
  EXPECT_EQ(journal_.Lines(), want);
}

// Checks the pause around LocalWrite in two ways: no local request may see the writing flag set,
// and each must appear in the journal after the write's last entry.
TEST_F(RemoteManagerTest, LocalRequestPutDuringLocalWriteStartsAfterItReturns) {
  std::atomic<bool> writing{false};
  std::atomic<int> overlaps{0};
  std::vector<Probe> locals;
  Script script;
  // Runs on the manager's task and fills locals there. The test thread reads locals without a
  // lock, which relies on r answering only after this callback has returned.
  script.duringWrite = [&] {
    writing = true;
    for (int i = 0; i < 3; ++i) {
      // Adds 1 to overlaps if the local request runs while the write is still in progress. The
      // callbacks run on other threads than the write, hence the atomics.
      auto [l, probe] = FakeLocal::Make("l" + std::to_string(i), journal_, [&] { overlaps += writing ? 1 : 0; });
      // Put must return although the pool is paused: the pool starts again only after this write
      // returns, so waiting here for a local request to run would deadlock.
      dispatcher_->localRequestPool().Put(std::move(l));
      locals.push_back(std::move(probe));
    }
    // Give idle members every chance to run them now, were the pool not paused.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    // Added while the pool is still paused, so every local request's entry must have a higher
    // index than this one.
    journal_.Add("r LocalWrite returns");
    writing = false;
  };
  Probe p = PutRemote("r", std::move(script));
  ASSERT_TRUE(p.Await());
  for (Probe& l : locals) ASSERT_TRUE(l.Await());
  EXPECT_EQ(overlaps.load(), 0);
  const int returned = journal_.IndexOf("r LocalWrite returns");
  for (int i = 0; i < 3; ++i) EXPECT_GT(journal_.IndexOf("l" + std::to_string(i) + " runs"), returned);
}

// Each 503 adds the default 10 s to the previous wait, giving 10, then 10 + 10 = 20, then 20 + 10
// = 30. Every timer starts anew after its reply, so round n has to advance the clock by the full
// 10 * n seconds.
TEST_F(RemoteManagerTest, ServiceUnavailableWithoutRetryAfterWaitsTenTwentyThirty) {
  Probe p = PutRemote("r", {{Outcome::Status(503), Outcome::Status(503), Outcome::Status(503), Outcome::Status(200)}});
  for (int n = 1; n <= 3; ++n) {
    // The timer must exist before the clock moves. An advance made too early would not count
    // towards it, and the retry would never come due.
    ASSERT_TRUE(clock_->AwaitWaits(n));
    clock_->Advance(std::chrono::seconds(10 * n));
  }
  auto answer = p.Await();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, 200);
  EXPECT_EQ(*p.answers, 1);
  EXPECT_EQ(WaitSeconds(), (std::vector<int64_t>{10, 20, 30}));
  // Three 503 replies and the final 200 make four attempts, and each one starts again from
  // LocalRead.
  EXPECT_EQ(journal_.Count("r LocalRead"), 4);
  EXPECT_EQ(journal_.Count("r Transport"), 4);
  EXPECT_EQ(journal_.Count("r LocalWrite 200"), 1);
  EXPECT_EQ(journal_.Count("StartDivert"), 4) << "every attempt is a divert phase of its own";
  EXPECT_EQ(LogCount("error: processOneRequest: r: HTTPResponse: (503) 503 Service Unavailable: map[]: "
                     "no valid Retry-After; using default: 10s"),
            3);
  // The line is logged on each pass through the waiting state, and with no pause in between each
  // wait takes one pass.
  for (const char* line : {"debug: remoteRequestManager: retry #1 awaiting retry delay of 10s",
                           "debug: remoteRequestManager: retry #2 awaiting retry delay of 20s",
                           "debug: remoteRequestManager: retry #3 awaiting retry delay of 30s"}) {
    EXPECT_EQ(LogCount(line), 1) << line;
  }
  // Loop logs this after processOneRequest has returned, so it may come later than the answer; it
  // is awaited instead of counted at once.
  ASSERT_TRUE(AwaitLogLine(capture_.sink(), "debug: remoteRequestManager: request r succeeded after 3 retries"));
}

// The first reply sets the wait to 5 s. Later replies add 5 s only while the raised retry count is
// below 10, which holds for counts 2 to 9: 5 + 8 * 5 = 45. Counts 10, 11 and 12 leave it at 45.
TEST_F(RemoteManagerTest, RetryAfterStepsAddUpToTheNinthRetryThenStay) {
  constexpr int kUnavailable = 12;
  Script script;
  script.outcomes.assign(kUnavailable, Outcome::RetryAfter("5"));
  script.outcomes.push_back(Outcome::Status(200));
  Probe p = PutRemote("r", std::move(script));
  for (int n = 1; n <= kUnavailable; ++n) {
    ASSERT_TRUE(clock_->AwaitWaits(n));
    ASSERT_TRUE(clock_->AdvanceToNextTimer());
  }
  auto answer = p.Await();
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(WaitSeconds(), (std::vector<int64_t>{5, 10, 15, 20, 25, 30, 35, 40, 45, 45, 45, 45}));
  // This message carries the step of the single reply, so it is the same all twelve times; the
  // retry line checked next carries the summed wait.
  EXPECT_EQ(LogCount("warning: processOneRequest: r: HTTPResponse: (503) 503 Service Unavailable: "
                     "map[Retry-After:[5]]: Retry-After; 5s"),
            kUnavailable);
  EXPECT_EQ(LogCount("debug: remoteRequestManager: retry #12 awaiting retry delay of 45s"), 1);
  ASSERT_TRUE(AwaitLogLine(capture_.sink(), "debug: remoteRequestManager: request r succeeded after 12 retries"));
}

// Retry-After values that are not a valid number of seconds fall back to the default step.
TEST_F(RemoteManagerTest, InvalidRetryAfterUsesTheDefaultStep) {
  // "soon" is not a number and "-5" is negative, so each reply adds the default 10 s: first 10,
  // then 20.
  Probe p = PutRemote("r", {{Outcome::RetryAfter("soon"), Outcome::RetryAfter("-5"), Outcome::Status(200)}});
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(clock_->AwaitWaits(n));
    ASSERT_TRUE(clock_->AdvanceToNextTimer());
  }
  ASSERT_TRUE(p.Await());
  EXPECT_EQ(WaitSeconds(), (std::vector<int64_t>{10, 20}));
}

TEST_F(RemoteManagerTest, RequestPutDuringARetryWaitWaitsBehindIt) {
  Probe p1 = PutRemote("r1", {{Outcome::Status(503), Outcome::Status(200)}});
  // Once the clock has been asked for a wait, r1's first attempt has had its 503, so r2 is put
  // behind a pending retry.
  ASSERT_TRUE(clock_->AwaitWaits(1));
  Probe p2 = PutRemote("r2");
  // Give the manager every chance to take r2 now, were it not waiting for r1's retry.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  // A count of zero holds only for this moment; the index comparison at the end proves the order.
  EXPECT_EQ(journal_.Count("r2 LocalRead"), 0);
  clock_->Advance(10s);
  ASSERT_TRUE(p1.Await());
  ASSERT_TRUE(p2.Await());
  // Two of the three phases belong to r1, its 503 attempt and its retry, and the third to r2.
  ASSERT_TRUE(journal_.AwaitCount("EndDivert", 3));
  EXPECT_LT(journal_.IndexOf("r1 LocalWrite 200"), journal_.IndexOf("r2 LocalRead"));
}

// Covers both ways a pause can meet a pending retry: the timer fires during the first pause and is
// still running through the second. Either way the count, the summed wait and the timer must reach
// the next run.
TEST_F(RemoteManagerTest, PauseDuringARetryWaitKeepsCountAndWait) {
  Probe p = PutRemote("r", {{Outcome::Status(503), Outcome::Status(503), Outcome::Status(200)}});
  RemoteRequestManager& m = dispatcher_->remoteRequestManager();
  ASSERT_TRUE(clock_->AwaitWaits(1));

  // The timer fires while the task is paused: after Start the retry is due at once.
  m.Pause();
  clock_->Advance(10s);
  // The timer has fired, but no task is running to act on it, so there is still just the first
  // attempt.
  EXPECT_EQ(journal_.Count("r LocalRead"), 1);
  m.Start();
  // The due retry gets the second 503, and the new wait is the kept 10 s plus another 10 s. A lost
  // retry state would show as a second wait of 10.
  ASSERT_TRUE(clock_->AwaitWaits(2));
  EXPECT_EQ(journal_.Count("r LocalRead"), 2);
  EXPECT_EQ(WaitSeconds(), (std::vector<int64_t>{10, 20})) << "the second wait adds to the first";

  // Paused and started again without time passing: the same retry, the same wait.
  m.Pause();
  m.Start();
  clock_->Advance(20s);
  auto answer = p.Await();
  ASSERT_TRUE(answer && answer->has_value());
  // Still two entries: the restarted task went on with the timer it was handed and did not ask the
  // clock for a new one.
  EXPECT_EQ(WaitSeconds(), (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(journal_.Count("r LocalRead"), 3);
  ASSERT_TRUE(AwaitLogLine(capture_.sink(), "debug: remoteRequestManager: request r succeeded after 2 retries"));
  EXPECT_EQ(LogCount("debug: RemoteRequestManager: Pause: complete"), 2);
  EXPECT_EQ(LogCount("debug: remoteRequestManager: pauseChan closed"), 2);
  // One start comes from StartDispatcher and two from the Start calls above.
  EXPECT_EQ(LogCount("debug: remoteRequestManager: starts"), 3);
  // The last run took up the retry where the paused one left it.
  std::string lastWait;
  // A run can be paused after it has set its timer but before it logs the wait, so the number of
  // these lines is not fixed. The last run logs its wait before it looks at the timer, which makes
  // the final line certain.
  for (const auto& l : capture_.Lines()) {
    if (l.find("awaiting retry delay") != std::string::npos) lastWait = l;
  }
  EXPECT_EQ(lastWait, "debug: remoteRequestManager: retry #2 awaiting retry delay of 20s");
}

}  // namespace
}  // namespace quor::dispatch
