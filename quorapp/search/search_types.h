#pragma once

// The records the search operations of the application object answer with. The search
// itself (its manager, tasks and result tree) is built with the search subsystem; until
// then these records are what the operation surface promises.

#include "quorlib/util/bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::client_backend {
struct MessageRow;
}  // namespace quor::client_backend

namespace quor::search {

// A count of search results, also a result index (Start and Stop of a page).
using SumT = uint32_t;

// Limits a search to messages of these authors (account ids in the base32 user form).
struct SearchOptions {
  std::vector<std::string> Users;
};

// One organisation's part of an Overview.
struct OrgOverview {
  SumT Results = 0;
  bool Finished = false;
  // Channel id (base32 user form) to its result count: finished channels with results.
  std::map<std::string, SumT> Channels;
};

// The progress report of one search. Orgs is absent for an overview made without a search.
struct Overview {
  std::string Error;
  SumT Results = 0;
  bool Finished = false;
  std::optional<std::map<std::string, OrgOverview>> Orgs;
};

// A page of results.
struct MessageResults {
  std::string Error;
  std::vector<std::shared_ptr<client_backend::MessageRow>> Messages;
};

// The messages around one hit, oldest first in both lists.
struct MessageContext {
  std::string Error;
  std::vector<std::shared_ptr<client_backend::MessageRow>> Before;
  std::vector<std::shared_ptr<client_backend::MessageRow>> After;
};

}  // namespace quor::search
