#pragma once

// Day histograms of search results, result indices, and result lists in time order.

#include "quorapp/client_backend/rows/message_rows.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quor::search {

// A day number: creation time in milliseconds divided by 86400000, plus 1. 1970-01-01 UTC
// is day 1; day 0 stands for the time before every day.
using TimeT = uint32_t;
// A count of results; also a result index.
using SumT = uint32_t;

// The day of a creation time in milliseconds.
inline TimeT DayOf(uint64_t creation_time_ms) {
  return static_cast<TimeT>(creation_time_ms / 86400000u + 1);
}

struct SortedTimeSpan {
  TimeT time = 0;
  SumT sum = 0;
  friend bool operator==(const SortedTimeSpan&, const SortedTimeSpan&) = default;
};

// The result indices start <= i < stop.
struct ResultSegment {
  SumT start = 0;
  SumT stop = 0;
  SumT Len() const { return stop - start; }
  friend bool operator==(const ResultSegment&, const ResultSegment&) = default;
};

// Where a segment of results lies in days: the results of the days (from, to] are exactly
// those of `covered`.
struct DaySpan {
  TimeT from = 0;
  TimeT to = 0;
  ResultSegment covered;
  friend bool operator==(const DaySpan&, const DaySpan&) = default;
};

// A day histogram: entries in ascending day, each day at most once, only days with
// results. An entry's sum is either that day's count or, in the cumulative form, the
// running total up to and including it. Histograms handed between result managers are
// cumulative: the last sum is the total, and the results of a day have the indices from
// the sum before it (0 for the first) up to, not including, its own sum.
class SortedTimeSpans : public std::vector<SortedTimeSpan> {
 public:
  using std::vector<SortedTimeSpan>::vector;

  // Turns per-day counts into running totals, in place (wrapping as 32-bit numbers).
  void SumUp();
  // The cumulative histogram of both (each cumulative); either may be empty. Allocates
  // once and leaves both unchanged.
  SortedTimeSpans Merge(const SortedTimeSpans& other) const;
  // The days that hold the results of `segment` (of this cumulative histogram): for
  // start == stop, or an empty histogram, days 0 to 0 and the segment unchanged; else
  // from = the day of the last entry whose sum is not above start (day 0 and 0 when there
  // is none), to = the day of the first entry whose sum reaches stop (the last entry when
  // none does), and the indices those days cover. The covered segment holds `segment`
  // whenever stop is not above the total.
  DaySpan SegmentToTimestamps(ResultSegment segment) const;
};

// Message rows in ascending creation time; equal times in the byte order of Parent.
class SortedMessages : public std::vector<std::shared_ptr<client_backend::MessageRow>> {
 public:
  using std::vector<std::shared_ptr<client_backend::MessageRow>>::vector;

  // Both lists in one, in order; of equal elements, this list's come first. Allocates once
  // and leaves both unchanged.
  SortedMessages Merge(const SortedMessages& other) const;
  // Reverses the list in place.
  void Reverse();
};

}  // namespace quor::search
