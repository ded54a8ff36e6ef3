#pragma once

// StartTask: a thread with a name. Every task of the code base is one: it has a name that
// debuggers, `top -H` and crash reports show, and an owner that keeps the std::thread and
// joins it.

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

namespace quor {

// Starts `body` on a new thread named `name` (the system keeps the first 15 bytes). The
// caller owns the returned thread and joins it.
template <class F>
std::thread StartTask(std::string name, F body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
}

}  // namespace quor
