/*
 * Drives RealDeadlockFinder with sequences of operations written as data. The refused sequences
 * run in death tests, one child process each, and are matched by exit status and message. The
 * allowed ones run in the test process itself, where a wrong refusal would end the whole run. A
 * last test mixes threads to show that holdings are kept apart.
 */
#include "quorapp/client_backend/deadlock_finder/deadlock_finder.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quor::client_backend {
namespace {

using Op = void (DeadlockFinder::*)();
constexpr Op kStartWrite = &DeadlockFinder::StartWriteTransaction;
constexpr Op kStartRead = &DeadlockFinder::StartReadTransaction;
constexpr Op kStartBlocking = &DeadlockFinder::StartBlockingTransaction;
constexpr Op kCloseWrite = &DeadlockFinder::CloseWriteTransaction;
constexpr Op kCloseRead = &DeadlockFinder::CloseReadTransaction;
constexpr Op kCloseBlocking = &DeadlockFinder::CloseBlockingTransaction;

// Calls through base-class member pointers still dispatch virtually, so the overrides of the
// finder passed in are what runs.
void RunOps(DeadlockFinder& f, const std::vector<Op>& ops) {
  for (Op op : ops) (f.*op)();
}

struct Refused {
  const char* name;
  std::vector<Op> ops;  // run on one task; the last one must end the process
  const char* message;  // what the refusal names
};

// GoogleTest finds this by argument-dependent lookup and prints a case by its name instead of its
// raw bytes.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DeadlockFinderDeath : public ::testing::TestWithParam<Refused> {};

TEST_P(DeadlockFinderDeath, EndsTheProcessNamingTheTransaction) {
  // The threadsafe style runs the test binary anew for the child, so the child does not inherit a
  // forked copy of the parent's threads and locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Refused& c = GetParam();
  // The finder is built inside the statement, so its sets live only in the child and each case
  // starts with nothing held. An operation before the last that refused would also exit with 1,
  // but the expected message then has to match as well.
  EXPECT_EXIT(
      {
        RealDeadlockFinder f;
        RunOps(f, c.ops);
      },
      ::testing::ExitedWithCode(1), c.message);
}

// The messages are patterns that may match anywhere in the output; only the first row also checks
// the log prefix. The names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DeadlockFinderDeath,
    ::testing::Values(
        Refused{"WriteAfterRead",
                {kStartRead, kStartWrite},
                "critical: deadlock_finder .*already holds a read transaction"},
        Refused{"WriteInWrite", {kStartWrite, kStartWrite}, "already holds a write transaction"},
        // Holding a write and a read, the write is named first.
        Refused{"WriteWhileWriteAndRead",
                {kStartWrite, kStartRead, kStartWrite},
                "already holds a write transaction"},
        Refused{"WriteInBlocking",
                {kStartBlocking, kStartWrite},
                "already holds a blocking transaction"},
        Refused{
            "BlockingAfterRead", {kStartRead, kStartBlocking}, "already holds a read transaction"},
        Refused{
            "BlockingInWrite", {kStartWrite, kStartBlocking}, "already holds a write transaction"},
        Refused{"ReadInRead", {kStartRead, kStartRead}, "already holds a read transaction"},
        Refused{
            "ReadInBlocking", {kStartBlocking, kStartRead}, "already holds a blocking transaction"},
        Refused{
            "CloseUnopenedWrite", {kCloseWrite}, "write transaction that this task does not own"},
        Refused{"CloseUnopenedRead",
                {kStartWrite, kCloseRead},
                "read transaction that this task does not own"},
        Refused{"CloseUnopenedBlocking",
                {kCloseBlocking},
                "blocking transaction that this task does not own"},
        Refused{"CloseWriteTwice",
                {kStartWrite, kCloseWrite, kCloseWrite},
                "write transaction that this task does not own"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST(DeadlockFinder, AllowedSequencesPass) {
  const std::vector<std::vector<Op>> allowed = {
      {kStartWrite, kStartRead, kCloseRead, kCloseWrite},  // a read inside the task's own write
      {kStartWrite, kStartRead, kCloseWrite, kCloseRead},
      {kStartRead, kCloseRead, kStartWrite, kCloseWrite},
      {kStartBlocking, kCloseBlocking, kStartRead, kCloseRead, kStartWrite, kCloseWrite},
      {kStartWrite, kCloseWrite, kStartWrite, kCloseWrite},
  };
  // One finder serves all the sequences, so each must close whatever it opens. A write left over
  // from one would make the next sequence's first start end the process.
  RealDeadlockFinder f;
  for (const auto& ops : allowed) RunOps(f, ops);
  SUCCEED();
}

// The finder keys on the task: what one task holds does not restrict another.
TEST(DeadlockFinder, TasksAreIndependent) {
  RealDeadlockFinder f;
  // This read stays open on the main thread while eight others make 200 rounds each, 1600 writes
  // in all; keyed on anything but the thread, the first write would be refused.
  f.StartReadTransaction();
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i) {
    others.emplace_back([&] {
      for (int k = 0; k < 200; ++k) RunOps(f, {kStartWrite, kStartRead, kCloseRead, kCloseWrite});
    });
  }
  // Joining before the close keeps the main thread's read held during every round.
  for (auto& t : others) t.join();
  f.CloseReadTransaction();
}

}  // namespace
}  // namespace quor::client_backend
