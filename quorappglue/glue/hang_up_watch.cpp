#include "quorappglue/glue/hang_up_watch.h"

#include "quorlib/quorlog/log.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace quor::glue {

// The task blocked in poll on the socket and on `wake`, which the destructor writes.
struct HangUpWatch::Task {
  int wake = -1;
  std::thread thread;

  ~Task() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) ::close(wake);
  }
};

HangUpWatch::HangUpWatch() = default;

HangUpWatch::HangUpWatch(int fd) : task_(std::make_unique<Task>()) {
  task_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (task_->wake < 0) {
    quorlog::Logf("warning: cannot watch a connection for its client's hang-up: eventfd: %s",
                  std::strerror(errno));
    return;
  }
  try {
    task_->thread = std::thread([fd, wake = task_->wake, gone = gone_]() mutable {
      pthread_setname_np(pthread_self(), "hang-up-watch");
      // Only the end of the connection is asked for: bytes waiting on it would wake poll
      // again and again.
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;  // the watch ends
        if (fds[0].revents != 0) {        // POLLRDHUP, POLLHUP or POLLERR
          gone.request_stop();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    quorlog::Logf("warning: cannot watch a connection for its client's hang-up: %s", e.what());
  }
}

HangUpWatch::~HangUpWatch() = default;
HangUpWatch::HangUpWatch(HangUpWatch&&) noexcept = default;
HangUpWatch& HangUpWatch::operator=(HangUpWatch&&) noexcept = default;

std::stop_token HangUpWatch::Token() const { return gone_.get_token(); }

}  // namespace quor::glue
