/*
 * Checks the use order after new, repeated and deleted names, and the exact error text of each
 * failing call.
 */
#include "quorapp/client_backend/txmanager/lru_db.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

namespace quor::client_backend {
namespace {

TEST(LruDb, OrdersByLastUse) {
  LruDb order;
  order.SetUsed("a");
  order.SetUsed("b");
  order.SetUsed("c");
  order.SetUsed("a");  // moves to the most recently used end, not added twice
  EXPECT_EQ(order.order(), (std::list<std::string>{"b", "c", "a"}));
  EXPECT_EQ(order.LeastUsed().value(), "b");
  // These lookups reorder nothing, so each scans b, c, a from the front and returns the first name
  // not in the set.
  EXPECT_EQ(order.FindLeastUsed({}).value(), "b");
  EXPECT_EQ(order.FindLeastUsed({"b"}).value(), "c");
  EXPECT_EQ(order.FindLeastUsed({"b", "c"}).value(), "a");
  ASSERT_TRUE(order.Delete("c"));
  EXPECT_EQ(order.order(), (std::list<std::string>{"b", "a"}));
  EXPECT_FALSE(order.Contains("c"));
}

TEST(LruDb, FailuresSayWhy) {
  LruDb order;
  EXPECT_EQ(order.LeastUsed().error().Text(), "There are no dbs");
  EXPECT_EQ(order.FindLeastUsed({}).error().Text(), "Finding least used in an empty list!");
  EXPECT_EQ(order.Delete("x").error().Text(), "No dbs with name x being used");
  // The list now holds x, so the empty check passes and the scan skips its only entry.
  order.SetUsed("x");
  EXPECT_EQ(order.FindLeastUsed({"x"}).error().Text(), "All are in used");
}

}  // namespace
}  // namespace quor::client_backend
