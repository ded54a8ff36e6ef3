/*
 * Combines the day histograms and row lists of several searches, and turns a range of result
 * indices into the days to fetch. The histogram methods work on running totals, so SumUp must have
 * run once on per-day counts before Merge or SegmentToTimestamps is used. Both merges walk two
 * sorted lists in step and rely on that order without checking it.
 */
#include "quorapp/search/time_spans.h"

#include <algorithm>

namespace quor::search {

// Counts 3, 6, 6 become 3, 9, 15; a second call would add up the totals again.
void SortedTimeSpans::SumUp() {
  SumT total = 0;
  for (auto& span : *this) {
    total += span.sum;
    span.sum = total;
  }
}

// Merging {1,3},{2,9} with {2,4},{3,5} gives {1,3},{2,13},{3,14}: day 2 adds 6 and 4, day 3 adds
// 1.
SortedTimeSpans SortedTimeSpans::Merge(const SortedTimeSpans& other) const {
  const SortedTimeSpans& a = *this;
  const SortedTimeSpans& b = other;
  SortedTimeSpans out;
  out.reserve(a.size() + b.size());
  // Day counts are taken back from the running totals, added, and summed up again as the
  // list grows.
  size_t i = 0, j = 0;
  SumT before_a = 0, before_b = 0, total = 0;
  auto take_a = [&] {
    const SumT count = a[i].sum - before_a;
    before_a = a[i].sum;
    ++i;
    return count;
  };
  auto take_b = [&] {
    const SumT count = b[j].sum - before_b;
    before_b = b[j].sum;
    ++j;
    return count;
  };
  while (i < a.size() && j < b.size()) {
    if (a[i].time == b[j].time) {
      // The day is read first because take_a moves i on.
      const TimeT day = a[i].time;
      total += take_a();
      total += take_b();
      out.push_back({day, total});
    } else if (a[i].time < b[j].time) {
      const TimeT day = a[i].time;
      total += take_a();
      out.push_back({day, total});
    } else {
      const TimeT day = b[j].time;
      total += take_b();
      out.push_back({day, total});
    }
  }
  // Leftover entries can't be copied as they are, since their sums lack the other list's results.
  while (i < a.size()) {
    const TimeT day = a[i].time;
    total += take_a();
    out.push_back({day, total});
  }
  while (j < b.size()) {
    const TimeT day = b[j].time;
    total += take_b();
    out.push_back({day, total});
  }
  return out;
}

// With sums 3, 9, 15 on days 1 to 3, segment 4 to 10 gives days (1, 3] covering 3 to 15, so one
// extra result lies in front and five behind.
DaySpan SortedTimeSpans::SegmentToTimestamps(ResultSegment segment) const {
  if (segment.start == segment.stop || empty()) return {0, 0, segment};
  // Strictly above, because a start of 3 is already the first result of day 2, while a stop of 3
  // is still met by day 1.
  const auto first_above_start =
      std::upper_bound(begin(), end(), segment.start,
                       [](SumT value, const SortedTimeSpan& span) { return value < span.sum; });
  const auto first_reaching_stop =
      std::lower_bound(begin(), end(), segment.stop,
                       [](const SortedTimeSpan& span, SumT value) { return span.sum < value; });
  DaySpan out;
  if (first_above_start == begin()) {
    out.from = 0;
    out.covered.start = 0;
  } else {
    const auto& span = *(first_above_start - 1);
    out.from = span.time;
    out.covered.start = span.sum;
  }
  // A stop beyond the total finds no entry, and back() is valid because an empty histogram
  // returned earlier.
  const auto& last = first_reaching_stop == end() ? back() : *first_reaching_stop;
  out.to = last.time;
  out.covered.stop = last.sum;
  return out;
}

SortedMessages SortedMessages::Merge(const SortedMessages& other) const {
  const SortedMessages& a = *this;
  const SortedMessages& b = other;
  SortedMessages out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto& x = *a[i];
    const auto& y = *b[j];
    // The <= lets this list win full ties, which keeps the merge stable.
    const bool x_first = x.Creation_time < y.Creation_time ||
                         (x.Creation_time == y.Creation_time && x.Parent <= y.Parent);
    out.push_back(x_first ? a[i++] : b[j++]);
  }
  out.insert(out.end(), a.begin() + static_cast<ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(j), b.end());
  return out;
}

// A reversed list no longer meets the order Merge needs, so merge first.
void SortedMessages::Reverse() { std::reverse(begin(), end()); }

}  // namespace quor::search
