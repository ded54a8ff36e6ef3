#pragma once

// The configuration that every result manager of one search shares: the store, the parsed
// search address, the caller's options and the search's cancel flag.

#include "quorapp/search/address.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
}

namespace quor::search {

// The caller's options of a search.
struct SearchOptions {
  // User-form account ids; when not empty, only messages of these authors are results.
  std::vector<std::string> Users;
};

// The search's cancel flag; any task may read and set it.
struct CancelFlag {
  std::atomic<uint32_t> canceled{0};
  void Cancel() { canceled.store(1); }
  bool Canceled() const { return canceled.load() == 1; }
};

// One per search, shared by all its managers; only the flag changes after the search is
// made.
struct FullConfig : CancelFlag {
  std::shared_ptr<client_backend::ClientBackend> backend;
  UrlConfig urlConfig;
  SearchOptions options;
};

}  // namespace quor::search
