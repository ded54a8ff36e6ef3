#pragma once

// The records the search operations of the application object take and answer with: the
// options here, the overview, result page and context of overview.h.

#include "quorapp/search/overview.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::search {

// Limits a search to messages of these authors (account ids in the base32 user form).
struct SearchOptions {
  std::vector<std::string> Users;
};

}  // namespace quor::search
