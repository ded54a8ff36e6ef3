/*
 * Checks RunBounded for three endings of a call: it returns a value or an error, it throws, or it
 * outlasts its bound. The first two cases get a 60 second bound, so that a slow machine does not
 * turn them into timeouts. The last blocks until the timeout callback releases it, so 20 ms is
 * enough.
 */
#include "wincred/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace quor::wincred {
namespace {

using std::chrono::milliseconds;

TEST(RunBoundedTest, PassesTheCallsResultOn) {
  Result<int> ok =
      RunBounded<int>([] { return Result<int>(7); }, milliseconds(60000), nullptr, "ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);

  // The call's own error must come back as it is, without being wrapped or named after "bad".
  Error cause = Error::New("refused");
  Result<void> bad = RunBounded<void>([cause]() -> Result<void> { return Fail(cause); },
                                      milliseconds(60000), nullptr, "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error() == cause);
}

TEST(RunBoundedTest, AnExceptionBecomesTheError) {
  Result<int> r = RunBounded<int>([]() -> Result<int> { throw std::runtime_error("boom"); },
                                  milliseconds(60000), nullptr, "throws");
  ASSERT_FALSE(r.has_value());
  // The prefix is RunBounded's fixed word "call"; the name "throws" passed above is used only for
  // timeouts and failed thread starts.
  EXPECT_EQ(r.error().Text(), "call threw: boom");
}

// A call that never answers by itself: the bound ends the wait, cancels the call, and the
// call's late result is dropped.
TEST(RunBoundedTest, AHangingCallIsCancelledAndFailsWithTimedOut) {
  // Shared pointers, because the detached thread may still be inside set_value when the test
  // returns.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> call_finished = finished->get_future();
  std::atomic<int> cancels{0};

  Result<std::string> r = RunBounded<std::string>(
      [released, finished]() -> Result<std::string> {
        released.wait();
        finished->set_value();
        return std::string("late");
      },
      milliseconds(20),
      [&] {
        // Capturing by reference is fine here: the callback runs on this thread, before RunBounded
        // returns.
        cancels++;
        release->set_value();
      },
      "hangs");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimedOut));
  EXPECT_EQ(r.error().Text(), "hangs: no answer within 20 ms");
  EXPECT_EQ(cancels.load(), 1);
  call_finished.wait();  // the abandoned call still ends once cancelled
}

}  // namespace
}  // namespace quor::wincred
