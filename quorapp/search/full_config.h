#pragma once

// The configuration that every result manager of one search shares: the store, the parsed
// search address, the caller's options and the search's cancel flag.

#include "quorapp/search/address.h"
#include "quorapp/search/search_types.h"
#include "quorlib/quorerr/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
struct ChannelRow;
}

namespace quor::search {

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
  // Tests only: run by the search task before it counts each channel; a failure ends the
  // count as a failing statement would. Empty outside tests.
  std::function<Result<void>(const client_backend::ChannelRow&)> beforeChannelForTest;
};

}  // namespace quor::search
