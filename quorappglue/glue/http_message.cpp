/*
 * Looks up and sets header fields by a linear, case-blind scan, and cuts the path from a request
 * target.
 */
#include "quorappglue/glue/http_message.h"

#include "quorlib/util/strconv.h"

namespace quor::glue {

std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The view points into the list's own string, so changing that header invalidates it.
    if (util::EqualFoldASCII(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  // Without a '?', find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [key, v] : headers) {
    if (util::EqualFoldASCII(key, name)) {
      // Only the first match is replaced; later duplicates stay.
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace quor::glue
