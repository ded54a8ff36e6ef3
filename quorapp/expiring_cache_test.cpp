/*
 * Drives the cache with a manual clock, so expiry and sweeping are checked at exact moments
 * without waiting. Get shows what a caller sees, while Held shows what is still in memory; an
 * expired entry can be gone for the first and still count in the second until a sweep.
 */
#include "quorapp/expiring_cache.h"

#include <gtest/gtest.h>

namespace quor::quorapp {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringCache, EntriesExpireOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  ExpiringCache<int> cache(clock, 60s, 30s);
  cache.Set("a", 1);
  clock->Advance(59s);
  EXPECT_EQ(cache.Get("a"), 1);
  cache.Set("b", 2);
  clock->Advance(1s);
  EXPECT_EQ(cache.Get("a"), std::nullopt) << "60 s after it was set";
  EXPECT_EQ(cache.Get("b"), 2);
  cache.Set("b", 3);  // setting again starts a new life
  clock->Advance(59s);
  // The clock stands at 119 s, when the value set at 59 s would have expired; the one set at 60 s
  // lasts until 120 s.
  EXPECT_EQ(cache.Get("b"), 3);
  cache.Delete("b");
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  cache.Delete("never there");
}

TEST(ExpiringCache, ExpiredEntriesAreSweptEveryInterval) {
  auto clock = std::make_shared<ManualClock>();
  ExpiringCache<int> cache(clock, 60s, 30s);
  cache.Set("a", 1);
  clock->Advance(61s);
  cache.Set("b", 2);  // the first call after 30 s sweeps "a" away
  EXPECT_EQ(cache.Held(), 1u);
  clock->Advance(61s);
  // Held sweeps before it counts: at 122 s "b", which expired at 121 s, is dropped by this call
  // itself.
  EXPECT_EQ(cache.Held(), 0u);
}

TEST(ExpiringCache, WithoutLifetimeEntriesStayUntilRemoved) {
  auto clock = std::make_shared<ManualClock>();
  ExpiringCache<std::string> cache(clock, Clock::duration::zero(), Clock::duration::zero());
  cache.Set("example.com", "key ring");
  clock->Advance(24h * 365);
  EXPECT_EQ(cache.Get("example.com"), "key ring");
  EXPECT_EQ(cache.Held(), 1u);
  cache.Delete("example.com");
  EXPECT_EQ(cache.Get("example.com"), std::nullopt);
}

}  // namespace
}  // namespace quor::quorapp
