/*
 * Checks that token creation yields 24 bytes that differ between calls, both on one thread and
 * when four threads make the first calls together.
 */
#include "quorlib/token/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quor::token {
namespace {

TEST(Token, TwentyFourFreshBytes) {
  // Two calls are needed, as one token alone could not show that the bytes change.
  auto a = New();
  auto b = New();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(View(*a).size(), 24u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, Token{});  // not left zeroed
}

// The first calls may race on the one-time library set-up.
TEST(Token, ConcurrentFirstUseGivesDistinctTokens) {
  std::vector<std::thread> threads;
  // One vector per thread, created before the threads start, so each writes its own slot without a
  // lock.
  std::vector<std::vector<std::string>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 50; ++i) {
        auto tok = New();
        ASSERT_TRUE(tok);
        got[t].emplace_back(View(*tok));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // 4 threads × 50 tokens = 200; the set merges equal tokens, so a single repeat would give 199.
  EXPECT_EQ(all.size(), 200u);
}

}  // namespace
}  // namespace quor::token
