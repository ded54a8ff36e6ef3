// The rules that choose who makes room, as a table of what a connection is doing against
// what is decided for it.

#include "quorappglue/glue/room_rules.h"

#include <gtest/gtest.h>

namespace quor::glue::room {
namespace {

// Who may be closed at the first look, for a new connection and for body bytes. A
// connection kept after a request that showed the token is passed over as one that shows
// it, until its next request has shown that it does not (its task then clears `kept`).
TEST(RoomRules, OnlyAConnectionThatHasShownTheTokenIsSpared) {
  const struct {
    Stage stage;
    uint64_t charged;
    bool kept;
    Pass for_connection;
    Pass for_body;
  } cases[] = {
      {Stage::kWaiting, 0, false, Pass::kNone, Pass::kHoldsLess},
      {Stage::kBusy, 0, false, Pass::kNone, Pass::kHoldsLess},
      {Stage::kBusy, 100, false, Pass::kNone, Pass::kNone},
      // A request that has arrived whole and is being handled, before the token.
      {Stage::kHandled, 0, false, Pass::kNone, Pass::kHoldsLess},
      {Stage::kHandled, 128 << 20, false, Pass::kNone, Pass::kNone},
      {Stage::kShown, 0, false, Pass::kShown, Pass::kShown},
      {Stage::kShown, 100, false, Pass::kShown, Pass::kShown},
      {Stage::kClosing, 100, false, Pass::kShown, Pass::kShown},
      {Stage::kClosed, 100, false, Pass::kShown, Pass::kShown},
      // Kept: waiting for its next request, or reading it before it has told.
      {Stage::kWaiting, 0, true, Pass::kKept, Pass::kKept},
      {Stage::kBusy, 0, true, Pass::kKept, Pass::kKept},
      {Stage::kBusy, 100, true, Pass::kKept, Pass::kKept},
      {Stage::kShown, 100, true, Pass::kShown, Pass::kShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << Label(c.stage) << " (" << static_cast<int>(c.stage)
                                      << ")" << (c.kept ? ", kept" : ""));
    const Look look{c.stage, c.charged, c.kept};
    EXPECT_EQ(MayClose(Need::kConnection, look), c.for_connection);
    EXPECT_EQ(MayClose(Need::kBodyBytes, look), c.for_body);
    // A body that has shown the token is refused by the same connections, but those that
    // hold nothing.
    EXPECT_EQ(MayClose(Need::kBodyBytes, look, {128 << 20, true}), c.for_body);
  }
}

// A body asking for bytes closes only a body that holds more of the budget than it does:
// a small call closes a large body, never the other way round. A body that has shown the
// token closes any body that holds some of the budget, whatever either holds.
TEST(RoomRules, ABodyClosesOnlyALargerOneUnlessItHasShownTheToken) {
  const struct {
    uint64_t charged;
    uint64_t asking_holds;
    Pass pass;
    Pass shown_asks;
  } cases[] = {
      {1000, 0, Pass::kNone, Pass::kNone},
      {1000, 999, Pass::kNone, Pass::kNone},
      {1000, 1000, Pass::kHoldsLess, Pass::kNone},
      {100, 128 << 20, Pass::kHoldsLess, Pass::kNone},
      {128 << 20, 100, Pass::kNone, Pass::kNone},
      {0, 0, Pass::kHoldsLess, Pass::kHoldsLess},
      {0, 128 << 20, Pass::kHoldsLess, Pass::kHoldsLess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.charged << " against " << c.asking_holds);
    const Look look{Stage::kBusy, c.charged};
    EXPECT_EQ(MayClose(Need::kBodyBytes, look, {c.asking_holds, false}), c.pass);
    EXPECT_EQ(MayClose(Need::kBodyBytes, look, {c.asking_holds, true}), c.shown_asks);
    EXPECT_EQ(MayClose(Need::kConnection, look, {c.asking_holds, false}), Pass::kNone);
  }
}

// The second look: a waiting connection on which a request has come is kept, and one that
// moved meanwhile is passed over for a new connection, unless it is within its grace; one
// within its grace is passed over while an older one was for moving. None of them keeps a
// body's budget.
TEST(RoomRules, ARequestComeOrAMoveKeepsAConnectionButNotItsBody) {
  const struct {
    Stage was;
    bool moved;
    bool moving_too;
    bool arrived;
    Pass for_connection;
    bool within_grace = false;
    bool older_moved = false;
  } cases[] = {
      {Stage::kWaiting, false, false, false, Pass::kNone},
      {Stage::kWaiting, false, false, true, Pass::kArrived},
      {Stage::kWaiting, true, false, true, Pass::kMoved},
      {Stage::kWaiting, true, true, true, Pass::kArrived},
      {Stage::kWaiting, true, true, false, Pass::kNone},
      {Stage::kBusy, false, false, true, Pass::kNone},
      {Stage::kBusy, true, false, false, Pass::kMoved},
      {Stage::kBusy, true, true, false, Pass::kNone},
      {Stage::kHandled, false, false, true, Pass::kNone},
      {Stage::kHandled, true, true, false, Pass::kNone},
      {Stage::kWaiting, false, false, false, Pass::kNew, true, true},
      {Stage::kBusy, true, false, false, Pass::kNew, true, true},
      {Stage::kHandled, false, false, false, Pass::kNew, true, true},
      // Within the grace, its own move keeps nothing.
      {Stage::kBusy, true, false, false, Pass::kNone, true},
      {Stage::kWaiting, true, false, true, Pass::kArrived, true},
      // Once the older ones are closed moving or not, so is a new one.
      {Stage::kWaiting, false, true, false, Pass::kNone, true, true},
      {Stage::kWaiting, false, true, true, Pass::kArrived, true, true},
      {Stage::kBusy, true, true, false, Pass::kNone, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << Label(c.was) << (c.moved ? ", moved" : "")
                                    << (c.moving_too ? ", moving too" : "")
                                    << (c.arrived ? ", arrived" : "")
                                    << (c.within_grace ? ", within its grace" : "")
                                    << (c.older_moved ? ", an older one moved" : ""));
    int asked = 0;
    auto arrived = [&] {
      ++asked;
      return c.arrived;
    };
    const Second look{c.was, c.moved, c.within_grace, c.older_moved};
    EXPECT_EQ(Keep(Need::kConnection, look, c.moving_too, arrived), c.for_connection);
    EXPECT_EQ(Keep(Need::kBodyBytes, look, c.moving_too, arrived), Pass::kNone);
    // The socket is asked only about a waiting connection.
    if (c.was != Stage::kWaiting) EXPECT_EQ(asked, 0);
  }
}

// A new connection closes the one longest without progress, those within their grace
// after every other and the first accepted of them first; body bytes the largest body,
// then the one longest without progress, whatever their grace.
TEST(RoomRules, TheOrderOfTheTries) {
  const Candidate old_small{100, 10}, new_large{200, 1000}, new_small{200, 10};
  EXPECT_TRUE(TriedFirst(Need::kConnection, old_small, new_large));
  EXPECT_FALSE(TriedFirst(Need::kConnection, new_large, old_small));
  EXPECT_TRUE(TriedFirst(Need::kBodyBytes, new_large, old_small));
  EXPECT_FALSE(TriedFirst(Need::kBodyBytes, old_small, new_large));
  EXPECT_TRUE(TriedFirst(Need::kBodyBytes, old_small, new_small));

  // Accepted in the order first, second; the second has made no progress since.
  const Candidate first{300, 10, true, 1}, second{200, 10, true, 2}, out_of_grace{400, 10, false, 0};
  EXPECT_TRUE(TriedFirst(Need::kConnection, out_of_grace, second));
  EXPECT_FALSE(TriedFirst(Need::kConnection, second, out_of_grace));
  EXPECT_TRUE(TriedFirst(Need::kConnection, first, second));
  EXPECT_FALSE(TriedFirst(Need::kConnection, second, first));
  EXPECT_TRUE(TriedFirst(Need::kBodyBytes, second, first));
  EXPECT_TRUE(TriedFirst(Need::kBodyBytes, second, out_of_grace));
}

// A connection whose handler runs is not shut down (its task resets it afterwards); the
// others are, which ends their reads and writes.
TEST(RoomRules, OnlyAHandlerThatRunsKeepsItsSocketUntilItReturns) {
  EXPECT_TRUE(ShutDownOnClose(Stage::kWaiting));
  EXPECT_TRUE(ShutDownOnClose(Stage::kBusy));
  EXPECT_FALSE(ShutDownOnClose(Stage::kHandled));
}

}  // namespace
}  // namespace quor::glue::room
