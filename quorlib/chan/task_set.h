#pragma once

// TaskSet: the tasks of an owner that starts some of them again and again over its life (a
// session loop started anew on every reset, a notifier on every resume). Each is a task of
// StartTask; one that has ended is joined by the next Start, so that a long life leaves no
// thread (and no stack) behind per round, and JoinAll joins the rest.
//
// All operations may be called from any thread at the same time; Start also from one of
// the set's own tasks, JoinAll never from one of them.

#include "quorlib/chan/task.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor {

class TaskSet {
 public:
  TaskSet() = default;
  // Joins every task (JoinAll).
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `body` as a task named `name`, and joins the tasks of the set whose body has
  // returned (so those joins end at once).
  template <class F>
  void Start(std::string name, F body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = StartTask(name, [body = std::move(body), ended]() mutable {
      body();
      ended->store(true, std::memory_order_release);
    });
    add(std::move(name), std::move(thread), std::move(ended));
  }

  // The names of the tasks started and not yet joined, in the order they were started.
  std::vector<std::string> Names() const;

  // Waits for every task to end and joins it, also those that tasks start meanwhile. The
  // owner makes them end first (its halt signal); the set does not stop them.
  void JoinAll();

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // set as the task's last step
  };
  void add(std::string name, std::thread thread, std::shared_ptr<std::atomic<bool>> ended);

  mutable std::mutex mu_;  // guards tasks_
  std::vector<Entry> tasks_;
};

}  // namespace quor
