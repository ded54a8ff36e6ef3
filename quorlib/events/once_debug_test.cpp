// The once-only result kept by message parts, and the verification debug lines.

#include "quorlib/events/debug.h"
#include "quorlib/events/once.h"
#include "quorlib/events/profile.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quor::events {
namespace {

// Sixteen threads race into one OnceResult. Each writes only its own slot of `seen`, which is
// sized before they start, so the vector needs no lock; only the counter is shared and atomic.
TEST(OnceResult, ComputedOnceAndTheSameErrorForEveryCaller) {
  OnceResult<int> once;
  std::atomic<int> computed{0};
  std::vector<std::thread> threads;
  std::vector<Error> seen(16, Error::New("unset"));
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs; the reference
    // captures hold because every thread is joined in this scope.
    threads.emplace_back([&, i] {
      const Result<int>& r = once.Get([&]() -> Result<int> {
        ++computed;
        return Fail("DeletableContentHash doesn't match");
      });
      seen[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(computed.load(), 1);
  for (const Error& e : seen) EXPECT_TRUE(e == seen[0]);
  EXPECT_EQ(seen[0].Text(), "DeletableContentHash doesn't match");
}

TEST(DebugVerify, OnlyWhenTheSwitchIsExactlyOne) {
  auto sink = std::make_shared<quor::testing::CaptureSink>();
  quorlog::SetSink(sink);
  auto p = std::make_shared<EventPartProfile>();
  p->Item = "x";
  Event ev(p);

  // "11" and "true" show that the whole value is compared, not its first character or its
  // truthiness.
  for (const char* value : {"0", "true", "11", ""}) {
    setenv("DEBUG_VERIFY", value, 1);
    (void)ev.hash();
  }
  unsetenv("DEBUG_VERIFY");
  (void)ev.hash();
  EXPECT_TRUE(sink->Lines().empty());

  setenv("DEBUG_VERIFY", "1", 1);
  const Bytes h = ev.hash();
  // The switch and the sink are reset before the first ASSERT, which would leave the test on
  // failure and pass both on to later tests.
  unsetenv("DEBUG_VERIFY");
  quorlog::SetSink(nullptr);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("debug: Hashing EventPartProfile ["), std::string::npos)
      << sink->Lines()[0];
  EXPECT_NE(sink->Lines()[0].find("] == " + util::HexLower(h)), std::string::npos);
}

}  // namespace
}  // namespace quor::events
