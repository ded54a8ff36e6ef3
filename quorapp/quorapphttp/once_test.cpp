/*
 * Checks that OnceResult runs its set-up once and hands the same outcome to later callers, first
 * with sixteen threads racing on success and on failure, then with a set-up that throws.
 */
#include "quorapp/quorapphttp/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quor::quorapphttp {
namespace {

TEST(OnceResultTest, ManyCallersOneRun) {
  for (bool fails : {false, true}) {
    OnceResult<int> once;
    std::atomic<int> runs{0};
    // Holds the started threads back until all exist, so their calls to Get overlap as far as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Sized up front: each thread writes only its own slot, and the slots are read after the
    // joins, so no lock is needed.
    std::vector<const Result<int>*> seen(16);
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        seen[i] = &once.Get([&]() -> Result<int> {
          runs.fetch_add(1);
          if (fails) return Fail("set-up broke");
          return 7;
        });
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    for (const Result<int>* r : seen) {
      ASSERT_EQ(r, seen[0]);
      ASSERT_EQ(r->has_value(), !fails);
    }
    // Later callers get the same outcome, the same error object included.
    const Result<int>& later = once.Get([&]() -> Result<int> {
      runs.fetch_add(1);
      // Differs from 7, so a second run would show in the value too.
      return 8;
    });
    EXPECT_EQ(runs.load(), 1);
    if (fails) {
      EXPECT_TRUE(later.error() == seen[0]->error());
    } else {
      EXPECT_EQ(*later, 7);
    }
  }
}

TEST(OnceResultTest, AnExceptionIsRememberedAsFailure) {
  OnceResult<int> once;
  int runs = 0;
  auto make = [&]() -> Result<int> {
    ++runs;
    throw std::runtime_error("no memory");
  };
  // Get catches the exception and stores its text behind "set-up failed: ".
  const Result<int>& first = once.Get(make);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "set-up failed: no memory");
  EXPECT_FALSE(once.Get(make));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quor::quorapphttp
