#pragma once

// A watch on a client's connection for the client's hang-up, for a call that waits on
// something else (a notification) and must end when its client has gone.

#include <memory>
#include <stop_token>

namespace quor::glue {

class HangUpWatch {
 public:
  // A watch that never fires (no connection to watch).
  HangUpWatch();
  // Watches the connected socket `fd` (not taken; it must stay open while the watch lives)
  // on a task of its own until the watch is destroyed. When the task cannot be started,
  // the failure is logged and the watch never fires.
  explicit HangUpWatch(int fd);
  // Ends the watch's task and waits for it.
  ~HangUpWatch();
  HangUpWatch(HangUpWatch&&) noexcept;
  HangUpWatch& operator=(HangUpWatch&&) noexcept;

  // Stopped once the client has closed its side of the connection (or reset it); bytes it
  // sends meanwhile (a next request) do not count. Valid after the watch is gone.
  std::stop_token Token() const;

 private:
  struct Task;
  std::stop_source gone_;
  std::unique_ptr<Task> task_;
};

}  // namespace quor::glue
