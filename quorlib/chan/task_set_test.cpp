#include "quorlib/chan/task_set.h"

#include "quorlib/chan/signal.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

namespace quor {
namespace {

using Names = std::vector<std::string>;

// Running tasks are listed in the order they were started, each under its own thread
// name; JoinAll waits for them and empties the set.
TEST(TaskSet, ListsItsRunningTasksAndJoinsThemAll) {
  Signal release;
  std::atomic<int> ended{0};
  TaskSet set;
  Names seen(2);
  for (int i = 0; i < 2; ++i) {
    set.Start("worker" + std::to_string(i), [&, i, token = release.Token()] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      seen[i] = name;
      WaitAny({token});
      ended.fetch_add(1);
    });
  }
  EXPECT_EQ(set.Names(), (Names{"worker0", "worker1"}));
  release.Close();
  set.JoinAll();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(seen, (Names{"worker0", "worker1"}));
  EXPECT_TRUE(set.Names().empty());
}

// A task whose body has returned is joined by a later Start; one still running stays.
TEST(TaskSet, ALaterStartJoinsTheTasksThatHaveEnded) {
  Signal release;
  TaskSet set;
  set.Start("held", [token = release.Token()] { WaitAny({token}); });
  set.Start("short", [] {});
  // Each Start joins the tasks that have ended by then: once the earlier ones have ended
  // in time (on a loaded machine an "again" may still be running at the next Start), only
  // "held" and the newest "again" are left.
  Names names;
  EXPECT_TRUE(testing::Eventually([&] {
    set.Start("again", [] {});
    names = set.Names();
    return names == Names{"held", "again"};
  })) << ::testing::PrintToString(names);
  release.Close();
}

// A task may start another task of the set, also while the owner joins them all.
TEST(TaskSet, JoinAllJoinsTasksStartedByItsTasks) {
  Signal release;
  std::atomic<bool> inner_ran{false};
  TaskSet set;
  set.Start("outer", [&, token = release.Token()] {
    WaitAny({token});
    set.Start("inner", [&] { inner_ran = true; });
  });
  release.Close();
  set.JoinAll();
  EXPECT_TRUE(inner_ran.load());
  EXPECT_TRUE(set.Names().empty());
}

}  // namespace
}  // namespace quor
