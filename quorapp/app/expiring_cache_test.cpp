#include "quorapp/app/expiring_cache.h"

#include "quorlib/keypair/shared_key.h"
#include "quorlib/util/secret.h"
#include "testing/eventually.h"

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
  EXPECT_EQ(cache.Get("b"), 3);
  cache.Delete("b");
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  cache.Delete("never there");
}

// No call of the cache comes after the keys expire: its own task drops them, on the clock's
// 30 s ticks, and the dropped keys are destroyed (and so wiped).
TEST(ExpiringCache, ExpiredEntriesAreSweptEveryIntervalWithoutCalls) {
  using Key = std::shared_ptr<const keypair::SharedKeyArray>;
  auto clock = std::make_shared<ManualClock>();
  ExpiringCache<Key> cache(clock, 60s, 30s);
  EXPECT_TRUE(clock->Waits().empty()) << "no timer while the cache is empty";
  auto make = [] {
    return std::make_shared<const keypair::SharedKeyArray>(
        *keypair::SharedKeyArray::FromBytes(util::SecretBytes(Bytes(32, 's'))));
  };
  Key a = make();
  const std::weak_ptr<const keypair::SharedKeyArray> a_alive = a;
  cache.Set("a", std::move(a));
  ASSERT_TRUE(clock->AwaitWaits(1));
  clock->Advance(30s);  // t = 30: nothing has expired
  ASSERT_TRUE(clock->AwaitWaits(2));
  EXPECT_FALSE(a_alive.expired());
  Key b = make();
  const std::weak_ptr<const keypair::SharedKeyArray> b_alive = b;
  cache.Set("b", std::move(b));  // t = 30, expires at 90
  clock->Advance(30s);  // t = 60: "a" expires and goes at this tick
  ASSERT_TRUE(clock->AwaitWaits(3)) << "b is left, so the task ticks again";
  EXPECT_TRUE(a_alive.expired());
  EXPECT_FALSE(b_alive.expired());
  EXPECT_EQ(cache.Held(), 1u);
  clock->Advance(30s);  // t = 90: "b" expires and goes; the cache is empty, no more ticks
  ASSERT_TRUE(::quor::testing::Eventually([&] { return b_alive.expired(); }));
  EXPECT_EQ(cache.Held(), 0u);
  EXPECT_EQ(clock->Waits(), (std::vector<Clock::duration>{30s, 30s, 30s}));
  EXPECT_EQ(clock->Pending(), 0u);

  // A new entry starts the ticks again.
  cache.Set("c", make());
  ASSERT_TRUE(clock->AwaitWaits(4));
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
