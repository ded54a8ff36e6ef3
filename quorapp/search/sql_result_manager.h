#pragma once

// SqlResultManager: a leaf of a search's result tree. It stands for one result kind
// (message texts or attachments) in one channel and answers with the day-count statement
// (how many results fall on each day) and the row statement (the results of a range of
// days), both run on the channel's own database. It keeps nothing between calls.
//
// Both statements count and list exactly the same rows for the same days, in creation
// order (creation time, then the parent's bytes, then storage order), which the merging and
// paging above rely on. Each runs after the side-table check (updateDb), in the read of
// that check (readWithCurrentSideTables), opened and closed within the call; a task must
// call them with no transaction of the store open. Several tasks may use managers of one
// channel at the same time.

#include "quorapp/dbutil/sqlite.h"
#include "quorapp/search/full_config.h"
#include "quorapp/search/result_manager.h"
#include "quorapp/search/search_error.h"
#include "quorapp/search/search_sql.h"
#include "quorapp/search/time_spans.h"
#include "quorlib/quorerr/error.h"

#include <memory>
#include <string>

namespace quor::client_backend {
struct ChannelRow;
}

namespace quor::search {

class SqlResultManager final : public ResultManager {
 public:
  // `messageResults`: message-text results ("Message" in log lines), else attachment
  // results ("Attachment").
  SqlResultManager(std::shared_ptr<const FullConfig> config,
                   std::shared_ptr<const client_backend::ChannelRow> channel, bool messageResults);

  // The cumulative day histogram of this kind in this channel. Search errors: updateDb's,
  // and the store's text unchanged for opening the read, starting the statement, reading a
  // row, or a failure reported when the rows run out.
  Result<search::SortedTimeSpans> SortedTimeSpans() override;
  // The results of the days (from, to], in creation order, each a new MessageRow whose text
  // comes from the full-text table and which carries no deletion. Logs "%s results on
  // channel %x: %v". Errors as SortedTimeSpans'.
  Result<SortedMessages> ResultsForTimespan(TimeT from, TimeT to) override;

  // The message condition and attachment join of this manager's kind (search_sql.h).
  MessageAttachmentSql messageAttachmentSql(ArgList& args, const std::string& schema) const;

  bool messageResults() const { return messageResults_; }

 private:
  std::shared_ptr<const FullConfig> config_;
  std::shared_ptr<const client_backend::ChannelRow> channel_;
  bool messageResults_;
};

// Reads the rows of a day-count statement, (day, count) each, into per-day counts and
// turns them into running totals. `Cursor` is dbutil::Rows or a cursor that behaves as it
// does (Next, Scan). Every failure, also one reported when the rows run out, is the search
// error with the store's text.
template <class Cursor>
Result<search::SortedTimeSpans> readDayCounts(Cursor& rows) {
  SortedTimeSpans spans;
  for (;;) {
    auto more = rows.Next();
    if (!more) return Fail(panicError(more.error()));
    if (!*more) break;
    int64_t day = 0;
    int64_t count = 0;
    if (auto r = rows.Scan({&day, &count}); !r) return Fail(panicError(r.error()));
    spans.push_back(SortedTimeSpan{static_cast<TimeT>(day), static_cast<SumT>(count)});
  }
  spans.SumUp();
  return spans;
}

}  // namespace quor::search
