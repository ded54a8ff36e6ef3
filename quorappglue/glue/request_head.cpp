#include "quorappglue/glue/request_head.h"

#include <cstring>

namespace quor::glue {

std::optional<size_t> HeadEnd::Find(std::string_view bytes) {
  const char* const data = bytes.data();
  while (at_ < bytes.size()) {
    const void* lf = std::memchr(data + at_, '\n', bytes.size() - at_);
    if (lf == nullptr) {
      at_ = bytes.size();
      return std::nullopt;
    }
    const size_t i = static_cast<size_t>(static_cast<const char*>(lf) - data);
    if (i == 0 || data[i - 1] != '\r') {  // not a line end
      at_ = i + 1;
      continue;
    }
    // What follows a line end tells what it was: the end of the head (an empty line), or
    // the end of a line followed by a folded one or by a field.
    if (i + 1 >= bytes.size() || (data[i + 1] == '\r' && i + 2 >= bytes.size())) {
      at_ = i;  // looked at again when more has come
      return std::nullopt;
    }
    if (data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    if (data[i + 1] != ' ' && data[i + 1] != '\t') ++fields_;
    at_ = i + 1;
  }
  return std::nullopt;
}

}  // namespace quor::glue
