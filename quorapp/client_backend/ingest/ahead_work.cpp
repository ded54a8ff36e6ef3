/*
 * Runs step_ over a fixed range of items ahead of the caller that will need them. Helper threads
 * claim runs of kRun indexes from next_, while Need runs an unclaimed item itself or waits for the
 * thread that holds it. Both go through take, whose exchange from kFree to kRunning lets one
 * thread run a given item. There is a single waitingFor_ slot, so Need must be called from one
 * thread at a time.
 */
#include "quorapp/client_backend/ingest/ahead_work.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace quor::client_backend {

unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

AheadWork::AheadWork(size_t items, unsigned helpers, const char* name,
                     std::function<void(size_t)> step)
    : items_(items), step_(std::move(step)), lines_(new Line[items / kRun + 1]) {
  // Relaxed stores suffice because the helpers start after this loop, and starting a thread makes
  // earlier writes visible to it.
  for (size_t i = 0; i < items; ++i) state(i).store(kFree, std::memory_order_relaxed);
  for (unsigned t = 0; t < helpers; ++t) {
    helpers_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name);
      helper();
    });
  }
}

AheadWork::~AheadWork() {
  // Helpers check this before each item, so items not yet taken may stay undone; the joins keep
  // the members alive until the last step_ returns.
  stop_.store(true);
  for (auto& h : helpers_) h.join();
}

bool AheadWork::take(size_t i) {
  std::atomic<uint32_t>& s = state(i);
  uint32_t expected = kFree;
  if (!s.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) return false;
  step_(i);
  // Sequentially consistent with the caller's waitingFor_ and state checks in Need: either
  // the caller sees the item done, or this sees the caller waiting for it.
  s.store(kDone, std::memory_order_seq_cst);
  if (waitingFor_.load(std::memory_order_seq_cst) == i) s.notify_all();
  return true;
}

void AheadWork::helper() {
  for (size_t from = next_.fetch_add(kRun); from < items_; from = next_.fetch_add(kRun)) {
    const size_t to = std::min(items_, from + kRun);
    for (size_t i = from; i < to; ++i) {
      if (stop_.load(std::memory_order_relaxed)) return;
      take(i);
    }
  }
}

void AheadWork::Need(size_t i) {
  std::atomic<uint32_t>& s = state(i);
  if (s.load(std::memory_order_acquire) == kDone) return;
  if (take(i)) return;
  // A helper is on it, and mostly near its end: spin a little before sleeping.
  for (int spin = 0; spin < 2000; ++spin) {
    if (s.load(std::memory_order_acquire) == kDone) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  waitingFor_.store(i, std::memory_order_seq_cst);
  for (uint32_t now = s.load(std::memory_order_seq_cst); now != kDone;
       now = s.load(std::memory_order_seq_cst)) {
    s.wait(now, std::memory_order_seq_cst);
  }
  waitingFor_.store(kNobody, std::memory_order_relaxed);
}

}  // namespace quor::client_backend
