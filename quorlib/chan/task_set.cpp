/*
 * Keeps the list of running threads short: adding a task first pulls out those whose ended flag is
 * set, and JoinAll empties the list in rounds until a round finds nothing left.
 */
#include "quorlib/chan/task_set.h"

namespace quor {

TaskSet::~TaskSet() { JoinAll(); }

void TaskSet::add(std::string name, std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->ended->load(std::memory_order_acquire)) {
        done.push_back(std::move(it->thread));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back({std::move(name), std::move(thread), std::move(ended)});
  }
  // Joined after the lock is given up. A task that calls Start never joins itself here, because
  // its own flag is set only after its body returns.
  for (std::thread& t : done) t.join();
}

std::vector<std::string> TaskSet::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(tasks_.size());
  for (const Entry& e : tasks_) names.push_back(e.name);
  return names;
}

void TaskSet::JoinAll() {
  for (;;) {
    std::vector<Entry> tasks;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    // Joined without the lock: a task may still start another one before it ends.
    for (Entry& e : tasks) e.thread.join();
  }
}

}  // namespace quor
