// Work done ahead: every item's step runs exactly once, whoever runs it, and its result is
// there once the storing task asks for it.

#include "quorapp/client_backend/ingest/ahead_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quor::client_backend {
namespace {

TEST(AheadWork, EachStepRunsOnceAndIsDoneWhenNeeded) {
  struct Case {
    unsigned helpers;
    bool backwards;  // the items asked for from the last on
    size_t asked;    // how many are asked for before the work is dropped
    bool slow;       // some steps take long enough for the asker to sleep on them
  };
  constexpr size_t kItems = 2000;
  for (const Case c :
       {Case{0, false, kItems, false}, Case{1, false, kItems, false}, Case{3, false, kItems, false},
        Case{3, true, kItems, false}, Case{3, false, 10, false}, Case{0, false, 0, false},
        Case{1, false, kItems, true}, Case{3, false, kItems, true}}) {
    SCOPED_TRACE(::testing::Message() << c.helpers << " helpers, backwards " << c.backwards << ", "
                                    << c.asked << " asked, slow " << c.slow);
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[kItems]);
    for (size_t i = 0; i < kItems; ++i) runs[i] = 0;
    std::vector<size_t> result(kItems, 0);  // written by the step of its item only
    {
      AheadWork work(kItems, c.helpers, "test", [&](size_t i) {
        if (c.slow && i % 97 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++runs[i];
        result[i] = i * 7 + 1;
      });
      ASSERT_EQ(work.size(), kItems);
      for (size_t n = 0; n < c.asked; ++n) {
        const size_t i = c.backwards ? kItems - 1 - n : n;
        work.Need(i);
        ASSERT_EQ(runs[i].load(), 1) << i;
        ASSERT_EQ(result[i], i * 7 + 1) << i;
        work.Need(i);  // asked again: done, not run again
        ASSERT_EQ(runs[i].load(), 1) << i;
      }
    }  // dropped: the helpers stop, each after the item it is doing
    for (size_t i = 0; i < kItems; ++i) ASSERT_LE(runs[i].load(), 1) << i;
    if (c.helpers == 0) {
      for (size_t i = c.asked; i < kItems; ++i) ASSERT_EQ(runs[i].load(), 0) << "nobody but the asker";
    }
  }
}

}  // namespace
}  // namespace quor::client_backend
