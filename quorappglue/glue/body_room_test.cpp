#include "quorappglue/glue/body_room.h"

#include "quorlib/chan/clock.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>

namespace quor::glue {
namespace {

using namespace std::chrono_literals;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// Rooms under a budget whose free part the test sets, timed by a manual clock.
struct Fixture {
  explicit Fixture(uint64_t space = 64 * kMiB) : space(space) {}

  std::atomic<uint64_t> left{64 * kMiB};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  const uint64_t space;  // the most address space kept rooms take
  BodyRooms rooms{[this] { return left.load(); }, space, clock, 1000ms};

  // A room of `size` with its first `written` bytes written, given back.
  char* Used(size_t size, size_t written) {
    char* room = rooms.Take(size);
    std::memset(room, 'x', written);
    rooms.Give(room, size);
    return room;
  }
};

TEST(BodyRooms, ARoomGivenBackServesTheNextBodyThatFitsInIt) {
  Fixture f;
  char* first = f.Used(kMiB, 300 * kKiB);
  // What the system backs of it is what was written, to the page.
  EXPECT_EQ(f.rooms.KeptRooms(), 1u);
  EXPECT_EQ(f.rooms.KeptBytes(), 300 * kKiB);

  // A smaller body takes it, and holds what it held until it is given back; a larger one
  // gets a mapping of its own.
  char* second = f.rooms.Take(512 * kKiB);
  EXPECT_EQ(second, first);
  EXPECT_EQ(f.rooms.KeptRooms(), 0u);
  EXPECT_EQ(f.rooms.ReusedBytes(), 300 * kKiB);
  char* larger = f.rooms.Take(2 * kMiB);
  EXPECT_NE(larger, first);
  EXPECT_EQ(f.rooms.Mapped(), 2u);
  // As its body's budget grows over what the room held, the room's own part shrinks, and
  // never grows back; a room that was no kept one is no reused one.
  f.rooms.Filled(second, 100 * kKiB);
  EXPECT_EQ(f.rooms.ReusedBytes(), 200 * kKiB);
  f.rooms.Filled(second, 50 * kKiB);
  EXPECT_EQ(f.rooms.ReusedBytes(), 200 * kKiB);
  f.rooms.Filled(larger, 0);
  EXPECT_EQ(f.rooms.Backed(second), 200 * kKiB);
  EXPECT_EQ(f.rooms.Backed(larger), 0u);
  f.rooms.Filled(second, 400 * kKiB);
  EXPECT_EQ(f.rooms.ReusedBytes(), 0u);
  EXPECT_EQ(f.rooms.Backed(second), 0u);

  // Given back for the size it was taken for, it is still the whole room: a body of the
  // first size finds it again.
  std::memset(second, 'y', kMiB);
  f.rooms.Give(larger, 2 * kMiB);
  f.rooms.Give(second, 512 * kKiB);
  EXPECT_EQ(f.rooms.ReusedBytes(), 0u);
  EXPECT_EQ(f.rooms.KeptBytes(), kMiB + 128 * kKiB);  // an untouched room counts a little
  EXPECT_EQ(f.rooms.Take(kMiB), first);
  f.rooms.Give(first, kMiB);
  EXPECT_EQ(f.rooms.Mapped(), 2u);
}

// A task's next body takes the room it had kept itself, whose pages its processor is likely
// to hold still, before an equal room of another task's.
TEST(BodyRooms, ATaskTakesBackTheRoomItGave) {
  Fixture f;
  char* mine = f.rooms.Take(kMiB);
  std::latch theirs_taken(1), mine_kept(1);
  std::thread other([&] {
    char* theirs = f.rooms.Take(kMiB);
    theirs_taken.count_down();
    mine_kept.wait();
    f.rooms.Give(theirs, kMiB);
    EXPECT_EQ(f.rooms.Take(kMiB), theirs);  // not the one kept first
    f.rooms.Give(theirs, kMiB);
  });
  theirs_taken.wait();
  f.rooms.Give(mine, kMiB);
  mine_kept.count_down();
  other.join();
  EXPECT_EQ(f.rooms.Take(kMiB / 2), mine);
  f.rooms.Give(mine, kMiB);
  EXPECT_EQ(f.rooms.Mapped(), 2u);
}

// A kept room taken again whose pages the budget cannot take has them given back: it is
// a room of nothing backed, all of whose bytes read as zero.
TEST(BodyRooms, AReusedRoomsPagesGoBackWhenTheBudgetCannotTakeThem) {
  Fixture f;
  char* room = f.Used(kMiB, 600 * kKiB);
  ASSERT_EQ(f.rooms.Take(kMiB), room);
  EXPECT_EQ(f.rooms.Backed(room), 600 * kKiB);
  f.rooms.Unback(room);
  EXPECT_EQ(f.rooms.Backed(room), 0u);
  EXPECT_EQ(f.rooms.ReusedBytes(), 0u);
  EXPECT_EQ(room[0], 0);
  EXPECT_EQ(room[600 * kKiB - 1], 0);
  f.rooms.Give(room, kMiB);
  EXPECT_EQ(f.rooms.KeptBytes(), 128 * kKiB);  // what its reads mapped: nothing backed
}

// What kept and reused rooms hold never passes what the budget leaves: a room that would
// pass it goes back to the system, and so do kept rooms when the budget's use grows.
TEST(BodyRooms, KeptAndReusedRoomsStayWithinWhatTheBudgetLeaves) {
  struct Case {
    const char* name;
    uint64_t left;            // what the budget leaves when the rooms are given back
    size_t written[3];        // of three rooms of 1 MiB
    size_t kept;              // rooms kept
    uint64_t space = 64 * kMiB;
  };
  const Case cases[] = {
      {"all fit", 4 * kMiB, {kMiB, kMiB, kMiB}, 3},
      {"the third passes", 2 * kMiB + 100 * kKiB, {kMiB, kMiB, kMiB}, 2},
      {"none fits", 512 * kKiB, {kMiB, kMiB, kMiB}, 0},
      {"untouched rooms count too", 3 * 128 * kKiB - 1, {0, 0, 0}, 2},
      {"their address space is bounded too", 64 * kMiB, {0, 0, 0}, 2, 3 * kMiB - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.space);
    f.left = c.left;
    // Held at once, so that each is a room of its own.
    char* taken[3];
    for (int i = 0; i < 3; ++i) {
      taken[i] = f.rooms.Take(kMiB);
      std::memset(taken[i], 'x', c.written[i]);
    }
    for (char* room : taken) f.rooms.Give(room, kMiB);
    EXPECT_EQ(f.rooms.KeptRooms(), c.kept);
    EXPECT_LE(f.rooms.KeptBytes(), c.left);
  }

  // A room taken from the kept ones still counts while its body holds it: the next room
  // given back finds the budget's free part taken by it.
  Fixture f;
  f.left = kMiB + 512 * kKiB;
  char* room = f.Used(kMiB, kMiB);
  EXPECT_EQ(f.rooms.Take(kMiB), room);
  f.Used(kMiB, kMiB);
  EXPECT_EQ(f.rooms.KeptRooms(), 0u);
  f.rooms.Give(room, kMiB);
  EXPECT_EQ(f.rooms.KeptRooms(), 1u);

  // The budget's use grows: Fit gives back kept rooms until the rest fits.
  Fixture g;
  g.Used(kMiB, kMiB);
  g.Used(2 * kMiB, 2 * kMiB);
  g.Used(4 * kMiB, 512 * kKiB);  // larger than both: a room of its own
  ASSERT_EQ(g.rooms.KeptBytes(), 3 * kMiB + 512 * kKiB);
  g.rooms.Fit();
  EXPECT_EQ(g.rooms.KeptRooms(), 3u);  // nothing to do while it fits
  g.left = 2 * kMiB;
  g.rooms.Fit();
  EXPECT_LE(g.rooms.KeptBytes(), 2 * kMiB);
  EXPECT_GE(g.rooms.KeptRooms(), 1u);
  g.left = 0;
  g.rooms.Fit();
  EXPECT_EQ(g.rooms.KeptRooms(), 0u);
}

// A kept room goes back to the system once it has gone unused for the idle time, each
// counted from its own giving back.
TEST(BodyRooms, RoomsLeftUnusedGoBackToTheSystem) {
  Fixture f;
  f.Used(kMiB, kMiB);
  ASSERT_TRUE(f.clock->AwaitWaits(1));
  EXPECT_EQ(f.clock->Waits().back(), 1000ms);
  f.clock->Advance(500ms);
  f.Used(2 * kMiB, kMiB);  // larger: a room of its own
  f.clock->Advance(499ms);
  EXPECT_EQ(f.rooms.KeptRooms(), 2u);
  f.clock->Advance(1ms);
  EXPECT_TRUE(quor::testing::Eventually([&] { return f.rooms.KeptRooms() == 1; }));
  // The second waits for the rest of its own time.
  ASSERT_TRUE(f.clock->AwaitWaits(2));
  EXPECT_EQ(f.clock->Waits().back(), 500ms);
  f.clock->Advance(500ms);
  EXPECT_TRUE(quor::testing::Eventually([&] { return f.rooms.KeptRooms() == 0; }));
  EXPECT_EQ(f.rooms.KeptBytes(), 0u);

  // Rooms kept again after that are timed afresh.
  f.Used(kMiB, kMiB);
  ASSERT_TRUE(f.clock->AwaitWaits(3));
  f.clock->Advance(1000ms);
  EXPECT_TRUE(quor::testing::Eventually([&] { return f.rooms.KeptRooms() == 0; }));
}

// A body's text takes a room only at the room's size; moved, the room goes with it.
TEST(BodyRooms, TheTextOfABodyTakesARoomOnlyWhenLarge) {
  Fixture f;
  {
    BodyText small{RoomAllocator<char>(&f.rooms)};
    small.reserve(kOwnRoomBytes / 2);
    small.assign(1000, 'a');
    BodyText large{RoomAllocator<char>(&f.rooms)};
    large.reserve(kMiB);
    large.assign(200 * kKiB - 1, 'b');  // with its closing NUL, 50 pages
    EXPECT_EQ(f.rooms.Mapped(), 1u);
    BodyText moved;
    moved = std::move(large);
    EXPECT_EQ(moved.get_allocator(), RoomAllocator<char>(&f.rooms));
    EXPECT_EQ(moved.size(), 200 * kKiB - 1);
    EXPECT_EQ(f.rooms.KeptRooms(), 0u);
  }
  EXPECT_EQ(f.rooms.KeptRooms(), 1u);
  EXPECT_EQ(f.rooms.KeptBytes(), 200 * kKiB);
  // Freed at once, its room (the kept one, reused) goes back to the system, not to the kept
  // ones; the text is left empty and usable.
  {
    BodyText freed{RoomAllocator<char>(&f.rooms)};
    freed.reserve(kMiB);
    freed.assign(300 * kKiB, 'c');
    EXPECT_EQ(f.rooms.KeptRooms(), 0u);
    FreeNow(freed);
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(f.rooms.KeptRooms(), 0u);
    EXPECT_EQ(f.rooms.ReusedBytes(), 0u);
    freed.assign(10, 'd');
    EXPECT_EQ(freed, "dddddddddd");
  }
  EXPECT_EQ(f.rooms.KeptRooms(), 0u);
  // Made without rooms, it is an ordinary string.
  BodyText plain;
  plain.reserve(kMiB);
  EXPECT_EQ(f.rooms.Mapped(), 1u);
}

}  // namespace
}  // namespace quor::glue
