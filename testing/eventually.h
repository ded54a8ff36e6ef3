#pragma once

// Waiting in real time for another task's progress (a peer, a server, a worker), never for
// a timer of ours: tests advance the manual clock for those.

#include <chrono>
#include <thread>

namespace quor::testing {

// Polls `done` every 2 ms until it holds: true, or false once `limit` has passed.
template <class F>
bool Eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quor::testing
