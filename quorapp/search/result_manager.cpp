/*
 * Counts the results of a set of children per day and cuts pages out of them by index. Both
 * counting and paging by index go through statsFromChildren, which merges the children's
 * cumulative histograms; a page then turns its indices into days, fetches those days and trims the
 * rows. The children are called without mu_ held, so several tasks may count side by side.
 */
#include "quorapp/search/result_manager.h"

#include "quorapp/search/search_error.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/scope_exit.h"

#include <mutex>

namespace quor::search {

Result<GenericResultManager::Stats> GenericResultManager::statsFromChildren() {
  // Declared first so that it runs last: done_ turns 1 after the locks below are released and any
  // histogram to be cached is stored.
  util::ScopeExit mark_done([this] { done_.store(1); });
  {
    std::shared_lock lock(mu_);
    if (sortedTimeSpans_) return Stats{sortedTimeSpans_, childResults_};
  }
  const size_t n = childManager_.Len();
  std::vector<SumT> totals(n, 0);
  search::SortedTimeSpans merged;
  for (size_t i = 0; i < childManager_.Len(); ++i) {
    if (childManager_.Canceled()) return Fail(newSearchError("Search cancelled"));
    QUOR_TRY_ASSIGN(const search::SortedTimeSpans child, childManager_.Child(i)->SortedTimeSpans());
    merged = merged.Merge(child);
    if (!child.empty()) {
      // The histogram is cumulative, so its last entry holds the child's total: 2 results on day
      // 10 and 1 on day 20 give the sums 2 and 3, total 3. Recording it at once lets Results()
      // grow during a count; a recount overwrites it, so nothing is added twice.
      const SumT total = child.back().sum;
      if (i < totals.size()) totals[i] = total;
      std::unique_lock lock(mu_);
      if (childResults_.empty()) childResults_.assign(n, 0);
      if (i < childResults_.size()) childResults_[i] = total;
    }
  }
  auto spans = std::make_shared<const search::SortedTimeSpans>(std::move(merged));
  if (cache_) {
    std::unique_lock lock(mu_);
    sortedTimeSpans_ = spans;
  }
  return Stats{std::move(spans), std::move(totals)};
}

Result<search::SortedTimeSpans> GenericResultManager::SortedTimeSpans() {
  QUOR_TRY_ASSIGN(Stats stats, statsFromChildren());
  return *stats.spans;
}

SumT GenericResultManager::Results() const {
  std::shared_lock lock(mu_);
  SumT sum = 0;
  for (SumT total : childResults_) sum += total;
  return sum;
}

Result<void> GenericResultManager::BuildCache() {
  if (Done()) return Ok();
  QUOR_TRY(statsFromChildren());
  return Ok();
}

Result<SortedMessages> GenericResultManager::ResultsForTimespan(TimeT from, TimeT to) {
  std::optional<std::vector<SumT>> totals;
  if (Done()) {
    // The totals are copied so that mu_ is free while the children are asked.
    std::shared_lock lock(mu_);
    if (!childResults_.empty()) totals = childResults_;
  }
  SortedMessages list;
  for (size_t i = 0; i < childManager_.Len(); ++i) {
    if (totals && i < totals->size() && (*totals)[i] == 0) continue;
    QUOR_TRY_ASSIGN(SortedMessages child, childManager_.Child(i)->ResultsForTimespan(from, to));
    list = list.empty() ? std::move(child) : list.Merge(child);
  }
  return list;
}

Result<SortedMessages> GenericResultManager::ResultsForSegment(SumT start, SumT stop) {
  if (start > stop) return Fail(newSearchError("Requested Segment out of bounds"));
  QUOR_TRY_ASSIGN(Stats stats, statsFromChildren());
  const DaySpan span = stats.spans->SegmentToTimestamps({start, stop});
  if (start < span.covered.start || stop > span.covered.stop) {
    return Fail(newSearchError("Requested Segment out of bounds"));
  }
  SortedMessages results;
  // Days (from, to] with from == to hold nothing: no child is asked.
  if (span.from != span.to) {
    QUOR_TRY_ASSIGN(results, ResultsForTimespan(span.from, span.to));
  }
  const size_t n = span.covered.Len();
  if (results.size() < n) {
    return Fail(newSearchError("ResultsForTimespan returned too few results"));
  }
  if (results.size() > n) {
    quorlog::Logf("warning: ResultsForTimespan results: %zu expected: %zu", results.size(), n);
  }
  // Whole days were fetched, so offsets count from the first covered index. With 2 results on day
  // 3 and 3 on day 4, [3, 5) covers [2, 5): offsets 1 and 2 of the day's three rows are kept.
  const auto first = results.begin() + (start - span.covered.start);
  const auto last = results.begin() + (stop - span.covered.start);
  return SortedMessages(first, last);
}

}  // namespace quor::search
