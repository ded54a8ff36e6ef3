#include "quorapp/seq/sequencer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorapp/seq/phases.h"
#include "quorlib/chan/signal.h"
#include "testing/log_capture.h"

namespace quor::seq {
namespace {

using client_backend::Notification;
using client_backend::NotificationQueue;
using client_backend::Row;
using client_backend::RowBatch;
using quor::testing::CaptureSink;
using quor::testing::LogCapture;

// Items told apart by the address of their one row: item n's row is &slots[n]. The
// sequencer never looks inside a row.
struct Labels {
  std::shared_ptr<std::vector<int>> slots = std::make_shared<std::vector<int>>(4096);
  std::shared_ptr<Row> RowOf(int n) const { return {slots, reinterpret_cast<Row*>(&(*slots)[n])}; }
  Notification Item(int n) const { return RowBatch{{RowOf(n)}}; }
  int Of(const Notification& item) const {
    const auto& rows = std::get<RowBatch>(item).rows;
    EXPECT_EQ(rows.size(), 1u);
    return static_cast<int>(reinterpret_cast<int*>(rows.at(0).get()) - slots->data());
  }
};

// "1..3" is 1 2 3; anything else one token.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string t;
  while (in >> t) {
    if (auto dots = t.find(".."); dots != std::string::npos) {
      for (int i = std::stoi(t.substr(0, dots)); i <= std::stoi(t.substr(dots + 2)); ++i) out.push_back(std::to_string(i));
    } else {
      out.push_back(t);
    }
  }
  return out;
}

// The sequencer's own lines ("debug: Sequencer: ..."), without the prefix.
std::vector<std::string> SequencerLines(LogCapture& capture, bool taskLines) {
  std::vector<std::string> out;
  const std::string prefix = "debug: Sequencer: ";
  for (const auto& l : capture.Lines()) {
    if (l.rfind(prefix, 0) != 0) continue;
    const bool task = l.find("diverted") != std::string::npos;
    if (task == taskLines) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

// A script, fed from one task: SD/ED/SN/EN/SI/EI/CL are the operations StartDivert,
// EndDivert, StartNotification, EndNotification, StartInternal, EndInternal and Close; a
// number is an item the store hands on.
struct ScriptCase {
  const char* name;
  const char* script;
  const char* out;                       // labels in the order they reach the output
  std::vector<std::string> taskLines;    // the task's lines, in order
};

class SequencerScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SequencerScript, OutputAndLogLines) {
  const ScriptCase& c = GetParam();
  LogCapture capture(CaptureSink::Form::kBody);
  Labels labels;
  auto out = std::make_shared<NotificationQueue>(4096);
  auto [sequencer, input] = NewSequencer(out);
  const std::map<std::string, std::pair<void (Sequencer::*)(), const char*>> ops = {
      {"SD", {&Sequencer::StartDivert, "StartDivert"}},
      {"ED", {&Sequencer::EndDivert, "EndDivert"}},
      {"SN", {&Sequencer::StartNotification, "StartNotification"}},
      {"EN", {&Sequencer::EndNotification, "EndNotification"}},
      {"SI", {&Sequencer::StartInternal, "StartInternal"}},
      {"EI", {&Sequencer::EndInternal, "EndInternal"}},
      {"CL", {&Sequencer::Close, "Close"}},
  };
  std::vector<std::string> callerLines;
  for (const std::string& t : Tokens(c.script)) {
    if (auto op = ops.find(t); op != ops.end()) {
      ((*sequencer).*(op->second.first))();
      callerLines.push_back(op->second.second);
    } else {
      ASSERT_EQ(input->Send(labels.Item(std::stoi(t))), SendStatus::kSent);
    }
  }
  // Let the task take everything queued, then end it: what it passed on is all there is.
  input->Close();
  sequencer.reset();

  std::vector<int> got;
  while (auto item = out->TryReceive()) got.push_back(labels.Of(*item));
  std::vector<int> want;
  for (const std::string& t : Tokens(c.out)) want.push_back(std::stoi(t));
  EXPECT_EQ(got, want);
  EXPECT_EQ(SequencerLines(capture, true), c.taskLines);
  EXPECT_EQ(SequencerLines(capture, false), callerLines);
}

INSTANTIATE_TEST_SUITE_P(
    , SequencerScript,
    ::testing::Values(
        ScriptCase{"NoPhase", "1 2 3", "1 2 3", {}},
        ScriptCase{"DivertOnly", "SD 1 2 ED 3", "1 2 3", {"streaming 0 diverted events"}},
        ScriptCase{"NotificationOnly", "SN 1 2 EN 3", "1 2 3", {}},
        ScriptCase{"InternalInsideDivertPassesAtOnce", "SD SI 1 EI 2 ED", "1 2", {"streaming 0 diverted events"}},
        // 26 comes after the phase inside the divert and passes at once: the 25 did not.
        ScriptCase{"NotificationOfTwentyFiveInsideDivert",
                   "SD SN 1..25 EN 26 ED 27",
                   "26 1..25 27",
                   {"10 events diverted", "20 events diverted", "streaming 25 diverted events"}},
        ScriptCase{"HeldPastEndNotificationUntilEndDivert", "SD SN 1 2 EN 3 SN 4 EN 5 ED 6", "3 5 1 2 4 6",
                   {"streaming 3 diverted events"}},
        // Not counted: the first EndDivert releases everything, the second streams nothing.
        ScriptCase{"DivertIsOnOffNotCounted", "SD SD SN 1 EN ED 2 SN 3 EN ED", "1 2 3",
                   {"streaming 1 diverted events", "streaming 0 diverted events"}},
        ScriptCase{"HeldItemsAreDroppedAtClose", "SD SN 1 2 EN 3 CL", "3", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The store's side of the order: a write inside a notification phase has its batch in the
// sequencer's queue before the phase's end command, so the batch is held; the next write,
// an operation's own inside the same divert, passes at once.
TEST(Sequencer, StoreWriteInsideNotificationPhaseWithinDivertIsHeld) {
  auto conn = dbutil::Conn::Open(":memory:");
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->ExecScript("create table items (x integer not null)"));
  auto manager = client_backend::transactionManager::newTransactionManager(**conn);
  auto out = std::make_shared<NotificationQueue>(4096);
  auto [sequencer, input] = NewSequencer(out);
  manager->notifications().RegisterNotificationChannel(input);
  Labels labels;
  auto write = [&](int n) {
    auto w = manager->StartWriteTransaction();
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Exec("insert into items (x) values (?)", {n}));
    (*w)->queueNotification(labels.RowOf(n));
    ASSERT_TRUE((*w)->Close());
  };

  constexpr int kRounds = 50;
  for (int r = 0; r < kRounds; ++r) {
    DivertPhase divert(*sequencer);
    {
      NotificationPhase poll(*sequencer);
      write(2 * r);
    }
    InternalPhase own(*sequencer);
    write(2 * r + 1);
  }
  input->Close();
  sequencer.reset();
  manager.reset();

  std::vector<int> got, want;
  while (auto item = out->TryReceive()) got.push_back(labels.Of(*item));
  for (int r = 0; r < kRounds; ++r) want.insert(want.end(), {2 * r + 1, 2 * r});
  EXPECT_EQ(got, want);
}

// While one task holds an internal phase, another task's phase and divert commands wait.
TEST(Sequencer, InternalPhaseExcludesOtherTasks) {
  struct Other {
    const char* name;
    void (*enter)(Sequencer&);
    void (*leave)(Sequencer&);
  };
  const Other others[] = {
      {"StartNotification", [](Sequencer& s) { s.StartNotification(); }, [](Sequencer& s) { s.EndNotification(); }},
      {"StartInternal", [](Sequencer& s) { s.StartInternal(); }, [](Sequencer& s) { s.EndInternal(); }},
      {"StartDivert", [](Sequencer& s) { s.StartDivert(); }, [](Sequencer& s) { s.EndDivert(); }},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(other.name);
    for (int round = 0; round < 20; ++round) {
      auto out = std::make_shared<NotificationQueue>(64);
      auto made = NewSequencer(out);
      Sequencer& s = *made.sequencer;
      std::mutex mu;
      std::vector<std::string> order;  // guarded by mu
      auto note = [&](const char* what) {
        std::lock_guard lock(mu);
        order.push_back(what);
      };
      s.StartInternal();
      Signal trying;
      std::thread b([&] {
        trying.Close();
        other.enter(s);
        note("other in");
        other.leave(s);
      });
      trying.Wait();
      note("internal out");
      s.EndInternal();
      b.join();
      ASSERT_EQ(order, (std::vector<std::string>{"internal out", "other in"}));
    }
  }
}

// The lock is not re-entrant, and only the holder ends its phase: a mistake ends the
// process with a critical line instead of hanging or unlocking another task's lock.
struct MisuseCase {
  const char* name;
  void (*hold)(Sequencer&);
  void (*then)(Sequencer&);
  const char* line;
};

class SequencerMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(SequencerMisuse, EndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const MisuseCase& c = GetParam();
  EXPECT_EXIT(
      {
        auto made = NewSequencer(std::make_shared<NotificationQueue>(64));
        c.hold(*made.sequencer);
        c.then(*made.sequencer);
      },
      ::testing::ExitedWithCode(1), c.line);
}

void HoldNotification(Sequencer& s) { s.StartNotification(); }
void HoldInternal(Sequencer& s) { s.StartInternal(); }
void HoldNothing(Sequencer&) {}

INSTANTIATE_TEST_SUITE_P(
    , SequencerMisuse,
    ::testing::Values(
        MisuseCase{"DivertInsideNotification", HoldNotification, [](Sequencer& s) { s.StartDivert(); },
                   "critical: Sequencer StartDivert called by a task that holds a notification phase: .*not re-entrant"},
        MisuseCase{"EndDivertInsideNotification", HoldNotification, [](Sequencer& s) { s.EndDivert(); },
                   "critical: Sequencer EndDivert called by a task that holds a notification phase"},
        MisuseCase{"NotificationInsideNotification", HoldNotification, [](Sequencer& s) { s.StartNotification(); },
                   "critical: Sequencer StartNotification called by a task that holds a notification phase"},
        MisuseCase{"InternalInsideInternal", HoldInternal, [](Sequencer& s) { s.StartInternal(); },
                   "critical: Sequencer StartInternal called by a task that holds an internal phase"},
        MisuseCase{"NotificationInsideInternal", HoldInternal, [](Sequencer& s) { s.StartNotification(); },
                   "critical: Sequencer StartNotification called by a task that holds an internal phase"},
        MisuseCase{"CloseInsideInternal", HoldInternal, [](Sequencer& s) { s.Close(); },
                   "critical: Sequencer Close called by a task that holds an internal phase"},
        MisuseCase{"WrongEnd", HoldInternal, [](Sequencer& s) { s.EndNotification(); },
                   "critical: Sequencer EndNotification called by a task that holds an internal phase"},
        MisuseCase{"EndWithoutPhase", HoldNothing, [](Sequencer& s) { s.EndInternal(); },
                   "critical: Sequencer EndInternal called by a task that holds no phase"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor::seq
