#pragma once

// A lock for critical sections of a few hundred instructions at most, taken often and
// seldom contended: taking and giving it back is one atomic exchange and one store,
// against a system mutex's calls. A task that finds it taken spins for a while and then
// yields its processor rather than sleep: going to sleep on it and being woken again
// costs many times the wait itself, and the holder may be waiting for this processor.
// Usable with std::lock_guard.

#include <atomic>
#include <thread>

namespace quor::util {

class SpinLock {
 public:
  void lock() {
    for (int tries = 0;; ++tries) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) {
        if (tries++ < kSpins) {
          Pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 200;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> locked_{false};
};

}  // namespace quor::util
