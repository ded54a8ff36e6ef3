#pragma once

// Work on a batch's items that depends on each item alone (a hash, an opened content), done
// ahead on a few helper tasks while the storing task goes through the items in order.
//
// The storing task asks for item i with Need(i) before it reads that item's result: when no
// helper has taken the item yet, the storing task does it there and then; when a helper is
// doing it, it waits for that helper; when it is done, Need returns at once. So every item's
// step runs exactly once and its result is the same whoever ran it; only where it ran
// differs. The helpers take the items in runs of a few, in index order, and stop when the
// work is dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quor::client_backend {

// The cores this process may run on (its affinity), at least 1.
unsigned usableCores();

class AheadWork {
 public:
  // Runs `step(i)` for every i in [0, items) on `helpers` tasks named `name` (at most 15
  // characters), and on the caller's task inside Need. A step writes only its own item's
  // result; the caller reads it after Need(i).
  AheadWork(size_t items, unsigned helpers, const char* name, std::function<void(size_t)> step);
  // Stops the helpers (each finishes the item it is doing) and waits for them.
  ~AheadWork();
  AheadWork(const AheadWork&) = delete;
  AheadWork& operator=(const AheadWork&) = delete;

  size_t size() const { return items_; }
  // Item i's step has run once Need(i) returns. i < size().
  void Need(size_t i);

 private:
  enum : uint32_t { kFree, kRunning, kDone };
  // Items a helper takes at once: the states of one run share a cache line, which the
  // other helpers then leave alone.
  static constexpr size_t kRun = 16;
  struct alignas(64) Line {
    std::atomic<uint32_t> state[kRun];
  };
  static constexpr size_t kNobody = SIZE_MAX;

  std::atomic<uint32_t>& state(size_t i) { return lines_[i / kRun].state[i % kRun]; }
  void helper();
  // Runs item i's step when nobody took it yet; false when somebody had.
  bool take(size_t i);

  const size_t items_;
  const std::function<void(size_t)> step_;
  std::unique_ptr<Line[]> lines_;
  alignas(64) std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  // The item the caller sleeps on, if any: only its step's end wakes anybody.
  alignas(64) std::atomic<size_t> waitingFor_{kNobody};
  std::vector<std::thread> helpers_;
};

}  // namespace quor::client_backend
