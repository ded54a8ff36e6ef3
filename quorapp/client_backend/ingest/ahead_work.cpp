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
    : items_(items), step_(std::move(step)), state_(new std::atomic<uint8_t>[items]) {
  for (size_t i = 0; i < items; ++i) state_[i].store(kFree, std::memory_order_relaxed);
  for (unsigned t = 0; t < helpers; ++t) {
    helpers_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name);
      helper();
    });
  }
}

AheadWork::~AheadWork() {
  stop_.store(true);
  for (auto& h : helpers_) h.join();
}

bool AheadWork::take(size_t i) {
  uint8_t expected = kFree;
  if (!state_[i].compare_exchange_strong(expected, kRunning, std::memory_order_acquire))
    return false;
  step_(i);
  state_[i].store(kDone, std::memory_order_release);
  state_[i].notify_all();
  return true;
}

void AheadWork::helper() {
  for (size_t i = next_++; i < items_ && !stop_.load(std::memory_order_relaxed); i = next_++) {
    take(i);
  }
}

void AheadWork::Need(size_t i) {
  if (state_[i].load(std::memory_order_acquire) == kDone) return;
  if (take(i)) return;
  // A helper is on it.
  for (uint8_t s = state_[i].load(std::memory_order_acquire); s != kDone;
       s = state_[i].load(std::memory_order_acquire)) {
    state_[i].wait(s, std::memory_order_acquire);
  }
}

}  // namespace quor::client_backend
