// The transaction manager's pass logic, request by request: each case is a list of
// requests, each with the actions its pass must take, in order.

#include "quorapp/client_backend/txmanager/tx_scheduler.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quor::client_backend {
namespace {

using Actions = std::vector<std::string>;

// Records every action as a short text; answers from a script.
class RecordingEffects final : public TxEffects {
 public:
  // Emptied before each step, so a step's expected list holds only the actions of its own pass.
  Actions log;
  // Entries are not used up: a listed id fails each time its setup runs, unlike the two counters
  // below.
  std::set<TxRequestId> failingSetups;
  int failingBegins = 0;    // the next n BEGINs fail
  int failingCommits = 0;   // the next n COMMITs fail
  // The one answer InTransaction gives for the whole case. It also decides a close with rollBack,
  // where no COMMIT runs: false there means no ROLLBACK is logged, only "discard batch" and the
  // reply.
  bool openAfterFailedCommit = true;
  std::set<std::string> central;  // schemas attached centrally
  // Answers of the in-memory connection per schema, consumed front first; "ready" when
  // the list is empty. "wait", "ready" or an error text.
  std::map<std::string, std::vector<std::string>> memory;

  // Logs before it looks up the failure, so a refused write still leaves its attempt: for id 3 in
  // failingSetups the log reads "setup 3", then "refuse 3: setup failed".
  Result<void> RunSetup(TxRequestId id) override {
    log.push_back("setup " + std::to_string(id));
    if (failingSetups.contains(id)) return Fail("setup failed");
    return Ok();
  }
  Result<void> Begin() override {
    log.push_back("BEGIN");
    // The post-decrement yields the old value, which is nonzero once the left test has passed, so
    // this fails and uses up one failure. With 1, the first BEGIN fails and the second succeeds.
    // The left test keeps the counter from going below zero, where it would count as a failure
    // again.
    if (failingBegins > 0 && failingBegins--) return Fail("BEGIN failed");
    return Ok();
  }
  // Leaves no entry, so the expected lists say nothing about when the scheduler calls it.
  void WriteEnded() override {}
  Result<void> Commit() override {
    log.push_back("COMMIT");
    if (failingCommits > 0 && failingCommits--) return Fail("COMMIT failed");
    return Ok();
  }
  // Also leaves no entry, and does not follow Rollback: the answer stays the same after one.
  bool InTransaction() override { return openAfterFailedCommit; }
  Result<void> Rollback() override {
    log.push_back("ROLLBACK");
    return Ok();
  }
  void SendRowBatch() override { log.push_back("send batch"); }
  void DiscardRowBatch() override { log.push_back("discard batch"); }
  bool AttachedCentrally(const std::string& schema) override { return central.contains(schema); }
  Result<MemoryRead> OpenMemoryRead(const std::string& schema) override {
    log.push_back("memory " + schema);
    // A schema without a script gets an empty list here, which reads as "ready".
    auto& answers = memory[schema];
    // Copied before the erase below, which would destroy the string the answer is read from.
    std::string a = answers.empty() ? "ready" : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (a == "ready") return MemoryRead::kReady;
    if (a == "wait") return MemoryRead::kWait;
    // Any other text becomes the error itself: the script "attach failed" for chan_x ends up as
    // "refuse 1: attach failed".
    return Fail(a);
  }
  // Comes ahead of the "closed" entry in the log, because the scheduler needs this result before
  // it can answer the close.
  Result<void> CloseMemoryRead(const std::string& schema) override {
    log.push_back("uncount " + schema);
    return Ok();
  }
  void GrantWrite(TxRequestId id) override { log.push_back("write " + std::to_string(id)); }
  // Reads already pending at the grant are served later in the same pass, so "blocking 2" can be
  // followed by "read 3 central"; reads asked for afterwards wait until the blocking transaction
  // closes.
  void GrantBlocking(TxRequestId id) override { log.push_back("blocking " + std::to_string(id)); }
  void GrantRead(TxRequestId id, DbConn conn) override {
    log.push_back("read " + std::to_string(id) +
                  (conn == DbConn::kMemory ? " memory" : " central"));
  }
  // Logged before any read granted in the same pass, as the scheduler tries the hold before it
  // serves reads. With read 2 open on the account database, H(4) logs nothing; the close CR(8)
  // removes the last such read and gives "closed 8", "hold 4".
  void GrantHold(TxRequestId id) override { log.push_back("hold " + std::to_string(id)); }
  void Refuse(TxRequestId id, Error err) override {
    log.push_back("refuse " + std::to_string(id) + ": " + err.Text());
  }
  // Success adds nothing and an error follows ": ", so the entry is "closed 2" or "closed 2:
  // COMMIT failed". The checks in the table test depend on this form.
  void ReplyClose(TxRequestId id, Result<void> result) override {
    log.push_back("closed " + std::to_string(id) + (result ? "" : ": " + result.error().Text()));
  }
};

// The builders fill TxRequest by position (type, id, schema, conn, writers), so reordering its
// fields changes what they build. The members left out keep their defaults.
TxRequest W(TxRequestId id) { return {TxRequestType::kStartWrite, id, "", DbConn::kCentral}; }
TxRequest B(TxRequestId id) { return {TxRequestType::kStartBlocking, id, "", DbConn::kCentral}; }
TxRequest R(TxRequestId id, std::string schema = "") {
  return {TxRequestType::kStartRead, id, std::move(schema), DbConn::kCentral};
}
// The id names the close request, not the write: at most one write is open, so CW(2) after W(1)
// closes write 1.
TxRequest CW(TxRequestId id) { return {TxRequestType::kCloseWrite, id, "", DbConn::kCentral}; }
// The close of a write that failed as a whole: rolled back, not committed.
TxRequest UndoW(TxRequestId id) {
  TxRequest r{TxRequestType::kCloseWrite, id, "", DbConn::kCentral};
  r.rollBack = true;
  return r;
}
TxRequest CB(TxRequestId id) { return {TxRequestType::kCloseBlocking, id, "", DbConn::kCentral}; }
// Schema and connection must repeat those of the read being closed, since the scheduler takes its
// bookkeeping from the close request. With kCentral for a read on the in-memory connection,
// CloseMemoryRead would not be called.
TxRequest CR(TxRequestId id, std::string schema = "", DbConn conn = DbConn::kCentral) {
  return {TxRequestType::kCloseRead, id, std::move(schema), conn};
}
// A read of the write's own task while it holds other reads back, and its close.
TxRequest OwnR(TxRequestId id, std::string schema = "") {
  return {TxRequestType::kStartRead, id, std::move(schema), DbConn::kCentral, true};
}
// The writers mark must match the one on the start. An own read is not counted among the reads a
// hold waits for, so an unmarked close could take away another task's count for the same schema
// and grant the hold too early.
TxRequest OwnCR(TxRequestId id, std::string schema = "") {
  return {TxRequestType::kCloseRead, id, std::move(schema), DbConn::kCentral, true};
}
// A hold of the central reads of `held` (by default the account database and chan_a).
TxRequest H(TxRequestId id, std::vector<std::string> held = {"", "chan_a"}) {
  TxRequest r{TxRequestType::kHoldReads, id, "", DbConn::kCentral};
  r.held = std::move(held);
  return r;
}
TxRequest RH(TxRequestId id) { return {TxRequestType::kReleaseReads, id, "", DbConn::kCentral}; }

// The wanted actions must match exactly and in order. An empty list is a check too: the pass must
// log nothing, as when a write queues behind an open read.
struct Step {
  TxRequest request;
  Actions want;
};

// The script fields are given by position in the table, so a case that sets central or memory
// spells out the ones before it. A new field belongs at the end, or the existing rows shift.
struct Case {
  const char* name;
  std::vector<Step> steps;
  // Script of the effects.
  std::set<TxRequestId> failingSetups = {};
  int failingBegins = 0;
  int failingCommits = 0;
  bool openAfterFailedCommit = true;
  std::set<std::string> central = {};
  std::map<std::string, std::vector<std::string>> memory = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// a failure then shows the case's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Has to stay above kCases: both are initialised at run time in the order they are written, and
// the table copies this value.
const Actions kStartW1 = {"setup 1", "BEGIN", "write 1"};

// Ids are unique within a case, and a close has its own. In WaitingWritesStartLastInFirstOut,
// writes 2 and 3 queue behind read 1; CR(4) brings the open reads to 0 and the newest, 3, starts.
// CW(5) commits, sends the batch and answers, and only then does the same pass start write 2. In
// ReadWithoutFreeMemorySlotWaitsForAClose, chan_c answers "wait" and then "ready": the close of
// read 1 puts read 2 back among the pending reads, so "memory chan_c" is logged a second time.
const Case kCases[] = {
    {"WriteCommitsAndSendsItsBatch",
     {{W(1), kStartW1}, {CW(2), {"COMMIT", "send batch", "closed 2"}}}},
    {"WaitingWritesStartLastInFirstOut",
     {{R(1), {"read 1 central"}},
      {W(2), {}},
      {W(3), {}},
      {CR(4), {"closed 4", "setup 3", "BEGIN", "write 3"}},
      {CW(5), {"COMMIT", "send batch", "closed 5", "setup 2", "BEGIN", "write 2"}}}},
    {"ReadBesideOpenWriteStartsAtOnceOnCentral",
     {{W(1), kStartW1},
      {R(2), {"read 2 central"}},
      {CW(3), {}},
      {CR(4), {"closed 4", "COMMIT", "send batch", "closed 3"}}}},
    {"CommitWaitsForEveryRead",
     {{W(1), kStartW1},
      {R(2), {"read 2 central"}},
      {R(3), {"read 3 central"}},
      {CW(4), {}},
      {CR(5), {"closed 5"}},
      {CR(6), {"closed 6", "COMMIT", "send batch", "closed 4"}}}},
    {"ReadHeldWhileWriteWaitsForReadsThenRunsBesideIt",
     {{R(1), {"read 1 central"}},
      {W(2), {}},
      {R(3), {}},
      {CR(4), {"closed 4", "setup 2", "BEGIN", "write 2", "read 3 central"}}}},
    {"ReadHeldWhileCommitWaits",
     {{W(1), kStartW1},
      {R(2), {"read 2 central"}},
      {CW(3), {}},
      {R(4), {}},
      {CR(5), {"closed 5", "COMMIT", "send batch", "closed 3", "read 4 central"}}}},
    {"FailingSetupDoesNotDelayTheNextWrite",
     {{R(1), {"read 1 central"}},
      {W(2), {}},
      {W(3), {}},
      {CR(4), {"closed 4", "setup 3", "refuse 3: setup failed", "setup 2", "BEGIN", "write 2"}}},
     /*failingSetups=*/{3}},
    {"FailingBeginIsRefusedAndLeavesNoWriteOpen",
     {{W(1), {"setup 1", "BEGIN", "refuse 1: BEGIN failed"}},
      {R(2), {"read 2 central"}},
      {CR(3), {"closed 3"}},
      {W(4), {"setup 4", "BEGIN", "write 4"}}},
     {},
     /*failingBegins=*/1},
    {"FailingCommitRollsBackSendsNoRowsAndFreesTheStore",
     {{W(1), kStartW1},
      {CW(2), {"COMMIT", "ROLLBACK", "discard batch", "closed 2: COMMIT failed"}},
      {W(3), {"setup 3", "BEGIN", "write 3"}}},
     {},
     0,
     /*failingCommits=*/1},
    {"FailingCommitAlreadyRolledBackBySqlite",
     {{W(1), kStartW1}, {CW(2), {"COMMIT", "discard batch", "closed 2: COMMIT failed"}}},
     {},
     0,
     /*failingCommits=*/1,
     /*openAfterFailedCommit=*/false},
    {"AFailedWriteIsRolledBackNotCommittedAndSendsNoRows",
     {{W(1), kStartW1},
      {R(2), {"read 2 central"}},
      {UndoW(3), {}},
      {CR(4), {"closed 4", "ROLLBACK", "discard batch", "closed 3: the write failed: rolled back"}},
      {W(5), {"setup 5", "BEGIN", "write 5"}}}},
    {"AFailedWriteThatSqliteRolledBackAlready",
     {{W(1), kStartW1}, {UndoW(2), {"discard batch", "closed 2: the write failed: rolled back"}}},
     {},
     0,
     0,
     /*openAfterFailedCommit=*/false},
    {"BlockingStartsAloneAndServesReadsPendingAtItsGrant",
     {{R(1), {"read 1 central"}},
      {B(2), {}},
      {R(3), {}},
      {CR(4), {"closed 4", "blocking 2", "read 3 central"}},
      {R(5), {}},
      {W(6), {}},
      {CB(7), {"closed 7"}},
      {CR(8), {"closed 8", "setup 6", "BEGIN", "write 6", "read 5 central"}}}},
    {"WriteWaitsForBlockingTransaction",
     {{B(1), {"blocking 1"}}, {W(2), {}}, {CB(3), {"closed 3", "setup 2", "BEGIN", "write 2"}}}},
    {"ChannelReadRunsWhereTheChannelIsAttached",
     {{R(1, "chan_a"), {"read 1 central"}},
      {R(2, "chan_b"), {"memory chan_b", "read 2 memory"}},
      {CR(3, "chan_b", DbConn::kMemory), {"uncount chan_b", "closed 3"}},
      {CR(4, "chan_a"), {"closed 4"}}},
     {},
     0,
     0,
     true,
     /*central=*/{"chan_a"}},
    {"ReadWithoutFreeMemorySlotWaitsForAClose",
     {{R(1, "chan_b"), {"memory chan_b", "read 1 memory"}},
      {R(2, "chan_c"), {"memory chan_c"}},
      {CR(3, "chan_b", DbConn::kMemory),
       {"uncount chan_b", "closed 3", "memory chan_c", "read 2 memory"}}},
     {},
     0,
     0,
     true,
     {},
     /*memory=*/{{"chan_c", {"wait", "ready"}}}},
    {"FailingMemoryReadIsRefused",
     {{R(1, "chan_x"), {"memory chan_x", "refuse 1: attach failed"}},
      {W(2), {"setup 2", "BEGIN", "write 2"}}},
     {},
     0,
     0,
     true,
     {},
     {{"chan_x", {"attach failed"}}}},
    {"HoldWaitsForOtherCentralReadsAndHoldsNewOnesBack",
     {{W(1), kStartW1},
      {R(2), {"read 2 central"}},
      {R(3, "chan_b"), {"memory chan_b", "read 3 memory"}},
      {H(4), {}},
      {R(5), {}},
      {OwnR(6), {"read 6 central"}},
      {OwnCR(7), {"closed 7"}},
      {CR(8), {"closed 8", "hold 4"}},
      {R(9, "chan_a"), {}},
      {R(10, "chan_c"), {"memory chan_c", "read 10 memory"}},
      {OwnR(11, "chan_a"), {"read 11 central"}},
      {OwnCR(12, "chan_a"), {"closed 12"}},
      {RH(13), {"closed 13", "read 5 central", "read 9 central"}}},
     {},
     0,
     0,
     true,
     /*central=*/{"chan_a"}},
    // Reads that cannot meet the write's held rows go on: the account database and the
    // other channels, centrally attached or not. The hold waits only for open reads of its
    // own schemas.
    {"HoldCoversOnlyTheSchemasItNames",
     {{W(1), kStartW1},
      {R(2), {"read 2 central"}},
      {R(3, "chan_a"), {"read 3 central"}},
      {H(4, {"chan_a"}), {}},
      {R(5, "chan_a"), {}},
      {R(6, "chan_d"), {"read 6 central"}},
      {R(7), {"read 7 central"}},
      {CR(8, "chan_a"), {"closed 8", "hold 4"}},
      {R(9, "chan_b"), {"memory chan_b", "read 9 memory"}},
      {R(10), {"read 10 central"}},
      {R(11, "chan_a"), {}},
      {CR(12), {"closed 12"}},
      {CR(13, "chan_d"), {"closed 13"}},
      {RH(14), {"closed 14", "read 5 central", "read 11 central"}}},
     {},
     0,
     0,
     true,
     /*central=*/{"chan_a", "chan_d"}},
    {"HoldEndsWithTheWrite",
     {{W(1), kStartW1},
      {H(2), {"hold 2"}},
      {R(3), {}},
      {CW(4), {"COMMIT", "send batch", "closed 4", "read 3 central"}},
      {RH(5), {"closed 5: reads cannot be released: none are held"}}}},
    {"HoldOnlyInsideAnOpenWriteOnceAtATime",
     {{H(1), {"closed 1: reads cannot be held: no write is open to hold them"}},
      {W(2), {"setup 2", "BEGIN", "write 2"}},
      {H(3), {"hold 3"}},
      {H(4), {"closed 4: reads cannot be held: no write is open to hold them"}},
      {RH(5), {"closed 5"}},
      {R(6), {"read 6 central"}}}},
    {"CloseOfWhatIsNotOpenIsAnsweredNotObeyed",
     {{CW(1), {"closed 1: WriteTx.Close() Transaction was not open"}},
      {CB(2), {"closed 2: WriteTx.Close() Transaction was not open"}},
      {W(3), {"setup 3", "BEGIN", "write 3"}},
      {CW(4), {"COMMIT", "send batch", "closed 4"}},
      {CW(5), {"closed 5: WriteTx.Close() Transaction was not open"}},
      {CR(6), {"closed 6: ReadTx.Close() no read transaction is open"}}}},
};

class TxSchedulerTable : public ::testing::TestWithParam<Case> {};

// Runs one scheduler through all steps of a case, so each step starts from the state the earlier
// ones left. Besides the exact actions, it checks that readOnlyPass and closerPass predicted what
// the pass then did.
TEST_P(TxSchedulerTable, EachPassTakesExactlyItsActions) {
  const Case& c = GetParam();
  RecordingEffects fx;
  fx.failingSetups = c.failingSetups;
  fx.failingBegins = c.failingBegins;
  fx.failingCommits = c.failingCommits;
  fx.openAfterFailedCommit = c.openAfterFailedCommit;
  fx.central = c.central;
  fx.memory = c.memory;
  // Declared after fx because it keeps a reference to it, and so is destroyed first.
  TxScheduler s(fx);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    fx.log.clear();
    const TxRequest& request = c.steps[i].request;
    // A pass that the requesting task may run itself grants, queues or closes reads only.
    const bool readOnly = s.readOnlyPass(request);
    // Starting a read qualifies in any state: if it cannot be granted it is queued or refused, and
    // neither needs the manager's task.
    if (request.type == TxRequestType::kStartRead) EXPECT_TRUE(readOnly);
    // A pass that the closing task may run itself commits (or fails to) and answers it,
    // nothing else; and every close that does only that is one.
    const bool closer = s.closerPass(request);
    // Handle returns false only for kQuit, which no case in the table contains.
    ASSERT_TRUE(s.Handle(request));
    EXPECT_EQ(fx.log, c.steps[i].want);
    if (closer) {
      EXPECT_EQ(request.type, TxRequestType::kCloseWrite);
      // Stops here on an empty log, as front() and back() below need an entry.
      ASSERT_FALSE(fx.log.empty());
      // A failed write's close rolls it back instead (when SQLite has not already).
      if (!request.rollBack) EXPECT_EQ(fx.log.front(), "COMMIT");
      // rfind with position 0 can match only at the start, so this is a prefix test. It accepts
      // the reply with or without an error text.
      EXPECT_EQ(fx.log.back().rfind("closed " + std::to_string(request.id), 0), 0u);
      for (const std::string& action : fx.log) {
        bool allowed = false;
        for (const char* own : {"COMMIT", "ROLLBACK", "send batch", "discard batch", "closed "})
          allowed = allowed || action.rfind(own, 0) == 0;
        EXPECT_TRUE(allowed) << action;
      }
    }
    const std::string closedLine = "closed " + std::to_string(request.id);
    // The converse check. COMMIT must come first, which leaves out a read's close that lets a
    // waiting commit run ("closed 6", "COMMIT", ...), and the request's own reply must come last,
    // which leaves out a close that also starts the next write. Comparing the whole line, or the
    // line plus ":", keeps id 1 from matching "closed 12".
    if (!fx.log.empty() && fx.log.front() == "COMMIT" &&
        (fx.log.back() == closedLine || fx.log.back().rfind(closedLine + ":", 0) == 0))
      EXPECT_TRUE(closer) << "a close that only commits";
    // Checked in one direction only: a pass predicted as not read-only may still turn out to do
    // nothing but serve reads.
    if (readOnly) {
      for (const std::string& action : fx.log) {
        // Matched at the start of the entry, so a "write" inside an error text does not count.
        // Entries such as "read", "memory", "uncount", "refuse", "hold" and "closed" remain
        // allowed.
        for (const char* manager :
             {"setup", "BEGIN", "COMMIT", "ROLLBACK", "send", "discard", "write", "blocking"})
          EXPECT_NE(action.rfind(manager, 0), 0u) << action;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Passes, TxSchedulerTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest builds the test's name from this, so case names must be
                           // unique and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

// Kept out of the table, which requires Handle to return true at each step.
TEST(TxScheduler, QuitEndsTheManagerLeavingWaitersUnanswered) {
  RecordingEffects fx;
  TxScheduler s(fx);
  ASSERT_TRUE(s.Handle(R(1)));
  // Stays queued because read 1 is open, which gives the quit a waiter to leave behind.
  ASSERT_TRUE(s.Handle(W(2)));
  // Drops the grant of read 1, so that the empty log below speaks for the quit alone.
  fx.log.clear();
  EXPECT_FALSE(s.Handle({TxRequestType::kQuit, 3, "", DbConn::kCentral}));
  EXPECT_TRUE(fx.log.empty());
  // Handle returns on kQuit before it records or serves anything, so write 2 is still in the
  // queue, neither granted nor refused.
  EXPECT_EQ(s.waitingWrites(), 1u);
}

}  // namespace
}  // namespace quor::client_backend
