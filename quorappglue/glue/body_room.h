#pragma once

// The rooms of request bodies (and of a websocket's first message), apart from the rest of
// the program's memory.
//
// A body's room is taken at once at its full size (its declared length, or the body limit
// for a chunked body), as address space that the system backs only as bytes arrive. A room
// of kOwnRoomBytes or more is a mapping of its own. Once its body is done, the room is kept
// for the next body while what the rooms kept and reused hold fits in what the body budget
// leaves, and given back to the system once it has gone unused for a while (kBodyRoomIdle):
// a stream of large calls reuses rooms already backed, and memory no body holds any more
// goes back once the load ends. Nothing else of the program is touched: its other large
// blocks stay with the allocator.

#include "quorlib/chan/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quor::glue {

// The smallest room that is a mapping of its own; smaller ones come from the allocator.
inline constexpr size_t kOwnRoomBytes = 128 * 1024;
// How long a kept room may go unused before it goes back to the system.
inline constexpr std::chrono::milliseconds kBodyRoomIdle{1'000};

// The rooms of one server's bodies. Take and Give may be called from any task at the same
// time; a room taken must be given back before the BodyRooms is destroyed.
class BodyRooms {
 public:
  // `room_left`: the bytes of the body budget not taken now (called often; must be cheap
  // and must not call back). `most_space`: the most address space kept rooms may take
  // (the system may count it against what it commits to, backed or not). `clock` times the
  // idle rooms; `idle` is how long a kept room may go unused.
  BodyRooms(std::function<uint64_t()> room_left, uint64_t most_space,
            std::shared_ptr<Clock> clock, std::chrono::milliseconds idle = kBodyRoomIdle);
  // Gives every kept room back to the system.
  ~BodyRooms();
  BodyRooms(const BodyRooms&) = delete;
  BodyRooms& operator=(const BodyRooms&) = delete;

  // A room of at least `bytes`: the room this task last had kept when it holds them, else
  // the smallest kept room that does, else a new mapping. Throws std::bad_alloc when the
  // system has no address space left.
  char* Take(size_t bytes);
  // Gives back the room `room` taken for `bytes`: kept while what kept and reused rooms
  // hold, with it, fits in what the budget leaves (and the kept rooms' address space in
  // `most_space`); else, or when it comes from FreeNow, given back to the system.
  void Give(char* room, size_t bytes) noexcept;
  // The body in `room` (a room taken from here) holds `bytes` of the budget: of what the
  // room held when it was taken, only what passes them still counts as the room's own.
  // Not an error for a room that was no kept one.
  void Filled(const char* room, uint64_t bytes) noexcept;
  // What the system backs of `room` that its body's budget does not hold yet: for a room
  // just taken from the kept ones, what it held then (0 for a new mapping).
  uint64_t Backed(const char* room) const;
  // Gives the pages of `room`, a room just taken (nothing of its body written yet), back
  // to the system, keeping the room.
  void Unback(char* room) noexcept;
  // Gives kept rooms back to the system while what kept and reused rooms hold passes what
  // the budget leaves: for a caller that has just taken of the budget. Cheap when it fits.
  void Fit() noexcept;

  // What the kept rooms hold (their bytes the system backs), and how many there are.
  uint64_t KeptBytes() const;
  size_t KeptRooms() const;
  // What rooms taken from the kept ones held when they were taken and their bodies' budget
  // does not hold (Filled), until they are given back.
  uint64_t ReusedBytes() const;
  // The mappings made so far.
  uint64_t Mapped() const { return mapped_.load(std::memory_order_relaxed); }

 private:
  struct Kept {
    char* room;
    size_t size;        // its mapping's size
    uint64_t resident;  // its bytes the system backs, counted as at least kOwnRoomBytes
    Clock::time_point given;
  };
  struct Reused {
    size_t size;
    uint64_t resident;  // when it was taken
    uint64_t counted;   // of it, what its body's budget does not hold yet (in held_)
  };
  // Kept rooms that pass what the budget leaves, or (with `idle_before`) that have gone
  // unused since before it, out of kept_; needs mu_. Their mappings are for the caller to
  // unmap, outside mu_.
  std::vector<Kept> ShedLocked(uint64_t left);
  std::vector<Kept> ShedIdleLocked(Clock::time_point idle_before);
  // The reaper: waits for kept rooms and gives back those left unused for idle_.
  void Reap(std::stop_token halt);

  const std::function<uint64_t()> room_left_;
  const uint64_t most_space_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;  // guards kept_, reused_, held_ and the wake-up of the reaper
  std::condition_variable_any kept_some_;
  std::multimap<size_t, Kept> kept_;   // by size
  std::map<const char*, Reused> reused_;  // rooms taken from kept_, not given back yet
  // What kept_ and reused_ hold, read without mu_ by Fit.
  std::atomic<uint64_t> held_{0};
  uint64_t kept_bytes_ = 0;  // guarded by mu_
  uint64_t kept_space_ = 0;  // the kept rooms' mappings' sizes, guarded by mu_
  std::atomic<uint64_t> mapped_{0};
  std::jthread reaper_;
};

// An allocator of body rooms: blocks of kOwnRoomBytes or more come from the BodyRooms it
// was made with, others (and all of a default-made one) from the ordinary allocator.
template <class T>
class RoomAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  RoomAllocator() noexcept = default;
  explicit RoomAllocator(BodyRooms* rooms) noexcept : rooms_(rooms) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : rooms_(other.rooms()) {}

  T* allocate(size_t n) {
    if (Own(n)) return reinterpret_cast<T*>(rooms_->Take(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (Own(n)) {
      rooms_->Give(reinterpret_cast<char*>(p), n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

  BodyRooms* rooms() const noexcept { return rooms_; }
  friend bool operator==(const RoomAllocator& a, const RoomAllocator& b) noexcept {
    return a.rooms_ == b.rooms_;
  }

 private:
  bool Own(size_t n) const noexcept { return rooms_ != nullptr && n * sizeof(T) >= kOwnRoomBytes; }

  BodyRooms* rooms_ = nullptr;
};

// The text of a request body or of a websocket message. Made without rooms (as a test
// makes one) it is an ordinary string.
using BodyText = std::basic_string<char, std::char_traits<char>, RoomAllocator<char>>;

// Empties `text` and frees what it held at once; a room of its own goes back to the system
// rather than being kept. For a body freed while its call goes on: the memory the call
// makes next (the arguments decoded from it, their copies) then takes the pages it gave
// back, as it would take those of a block freed to the allocator.
void FreeNow(BodyText& text);

}  // namespace quor::glue
