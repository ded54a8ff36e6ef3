/*
 * Collects header values as views into the caller's list, so the list must outlive them unchanged;
 * no match gives an empty vector.
 */
#include "testing/loopback/exchange.h"

#include <strings.h>

namespace quor::loopback {

std::vector<std::string_view> HeaderValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace quor::loopback
