#pragma once

// SearchManager: the registry of the asynchronous searches of one application object, and
// the way into their results.
//
// StartSearch builds a search (search_tree.h) and runs its count on a task of its own (a
// thread "search-<n>" that the manager owns); PollSearch answers its overview; the pages
// and contexts read its tree and its store; DestroySearch cancels it and forgets its id at
// once, and its thread moves to a retire list, joined once it has ended (at the next
// StartSearch or DestroySearch, or by StopAll). Searches that finish stay registered.
//
// Every failure is an answer, never an error of the call: a failure that ends an operation
// (a search error, any other error, or an exception leaving the search code, which is
// caught here) becomes the answer's error text (abortText, search_error.h).
//
// Locking: mu_ (a reader/writer lock) guards activeSearches_ and is held for the whole of
// each operation, store queries included: StartSearch and DestroySearch write, the others
// read. tasksMu_ guards retired_. The search task takes neither.

#include "quorapp/search/overview.h"
#include "quorapp/search/search_types.h"
#include "quorapp/search/time_spans.h"
#include "quorlib/quorerr/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
struct ChannelRow;
}  // namespace quor::client_backend

namespace quor::search {

class Search;

class SearchManager {
 public:
  SearchManager() = default;
  // StopAll.
  ~SearchManager();
  SearchManager(const SearchManager&) = delete;
  SearchManager& operator=(const SearchManager&) = delete;

  // Builds the search of `address` over `store` (which the search keeps), registers it
  // under `id` and starts its task; answers its overview taken right after. "ID is already
  // in use" (the registered search untouched), or the failure of building it (nothing
  // registered), as an overview without a search.
  Overview StartSearch(std::shared_ptr<client_backend::ClientBackend> store, const std::string& id,
                       const std::string& address, const SearchOptions& options);
  // The overview of the search under `id`; "ID is not in use" without one.
  Overview PollSearch(const std::string& id);
  // Cancels the search under `id` and forgets it; an unknown id is ignored.
  void DestroySearch(const std::string& id);
  // Results start <= i < stop of the whole search (empty org id), of one organisation, or
  // of one of its channels. Errors: "ID not in use", "invalid orgId", "invalid channelId",
  // "Org not found", "channel not found", "Results not availabe yet", the paging's.
  MessageResults SearchMessageResults(const std::string& id, const std::string& orgId,
                                      const std::string& channelId, SumT start, SumT stop);
  // The messages of the channel older (at most `before`, negative: all) and newer (at most
  // `after`) than the message, both oldest first; none of the message's own creation time.
  // Errors: "ID not in use", "bad channelId", "bad messageId", "message not found",
  // "messages not found".
  MessageContext SearchMessageContext(const std::string& id, const std::string& channelId,
                                      const std::string& messageId, int64_t before,
                                      int64_t after);

  // Cancels every search (registered or retired) and joins every search task. The
  // registry stays as it is; call it before the searches' store closes.
  void StopAll();

  // Tests only: the gate run by every later search before it counts each channel.
  void SetChannelGateForTest(std::function<Result<void>(const client_backend::ChannelRow&)> gate);
  // Tests only: joins the retired tasks that have ended; the number still not joined.
  size_t JoinRetiredForTest();

 private:
  struct Entry {
    std::shared_ptr<Search> search;
    std::thread task;
  };
  // Joins the retired tasks whose search is done. Takes tasksMu_.
  size_t joinEndedRetired();
  void retire(Entry entry);

  mutable std::shared_mutex mu_;
  std::optional<std::map<std::string, Entry>> activeSearches_;  // made by the first StartSearch
  std::mutex tasksMu_;
  std::vector<Entry> retired_;  // cancelled, not yet joined
  std::atomic<uint64_t> taskNumber_{0};
  std::function<Result<void>(const client_backend::ChannelRow&)> gate_;  // set before use
};

}  // namespace quor::search
