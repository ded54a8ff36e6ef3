#pragma once

// The result tree of a search: the interfaces that join it, and the common base of its
// inner managers (root, organisation, channel), which count their children's results per
// day and page through them by result index.

#include "quorapp/search/time_spans.h"
#include "quorlib/quorerr/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace quor::search {

// A source of results: an organisation, a channel or one statement over a channel.
class ResultManager {
 public:
  virtual ~ResultManager() = default;
  // The results of the days (from, to], in time order.
  virtual Result<SortedMessages> ResultsForTimespan(TimeT from, TimeT to) = 0;
  // The cumulative day histogram of all results.
  virtual Result<search::SortedTimeSpans> SortedTimeSpans() = 0;
};

// What an inner manager knows of its children.
class ChildManager {
 public:
  virtual ~ChildManager() = default;
  // True once the search has been cancelled.
  virtual bool Canceled() const = 0;
  // Child i (0 <= i < Len()). May be made anew on every call.
  virtual std::shared_ptr<ResultManager> Child(size_t i) = 0;
  virtual size_t Len() const = 0;
};

// The common base of the inner managers. It reaches the children through `child_manager`
// (the concrete manager itself). A caching manager keeps the merged histogram of its first
// successful count; every manager records its children's totals.
//
// Thread safety: every operation may run on several tasks at once (the search task counts
// while page requests read). Done() is 1 from the end of the first count on, however it
// ended.
class GenericResultManager : public ResultManager {
 public:
  GenericResultManager(ChildManager& child_manager, bool cache)
      : childManager_(child_manager), cache_(cache) {}
  GenericResultManager(const GenericResultManager&) = delete;
  GenericResultManager& operator=(const GenericResultManager&) = delete;

  // True once the first count of the histogram has ended.
  bool Done() const { return done_.load() == 1; }
  // The merged cumulative histogram of all children: the cached one, or counted now.
  // Fails with a child's error unchanged, or with the search error "Search cancelled" when
  // the search is cancelled before a child.
  Result<search::SortedTimeSpans> SortedTimeSpans() override;
  // The sum of the recorded child totals (0 before any is recorded).
  SumT Results() const;
  // Counts unless the manager is done.
  Result<void> BuildCache();

  // The results of the days (from, to] over all children, merged in time order (earlier
  // children first among equals). Once the manager is done and has child totals, children
  // whose total is 0 are not asked.
  Result<SortedMessages> ResultsForTimespan(TimeT from, TimeT to) override;
  // The results with indices start <= i < stop. Search errors: "Requested Segment out of
  // bounds" when start > stop or the segment reaches beyond the counted results;
  // "ResultsForTimespan returned too few results" when the days of the segment hold fewer
  // rows than counted. More rows than counted are logged and the page cut at the same
  // places. A child's failure is passed on unchanged.
  Result<SortedMessages> ResultsForSegment(SumT start, SumT stop);

 private:
  struct Stats {
    std::shared_ptr<const search::SortedTimeSpans> spans;
    std::vector<SumT> totals;
  };
  // The merged histogram and the child totals: cached, or counted child by child. Sets
  // done on every way out.
  Result<Stats> statsFromChildren();

  ChildManager& childManager_;
  const bool cache_;
  std::atomic<uint32_t> done_{0};

  // Guards sortedTimeSpans_ and childResults_.
  mutable std::shared_mutex mu_;
  std::shared_ptr<const search::SortedTimeSpans> sortedTimeSpans_;  // null: none cached
  std::vector<SumT> childResults_;  // empty until the first total is recorded
};

}  // namespace quor::search
