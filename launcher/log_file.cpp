#include "launcher/log_file.h"

#include <errno.h>
#include <unistd.h>

namespace quor::launcher {

void AppendFileSink::Write(std::string_view line) {
  if (fd_ < 0) return;
  // One write per line; a short write (a full disk) finishes the line rather than lose it.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendFileSink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quor::launcher
