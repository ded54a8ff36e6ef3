// The reads and deletions of a retention pass on one channel database.

#include "quorapp/client_backend/retention/retention.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/quorlog/log.h"

#include <cinttypes>
#include <ctime>
#include <limits>

namespace quor::client_backend {

namespace {

// "%s" is the channel's schema name in every statement below; schema names are built from
// hex digits only (dbutil::ChannelSchemaName).
// The newest row of a category: the end of its chain.
constexpr const char* kNewestOfCategory =
    "select rowid from %s.message\n\t\twhere category = ?\n\t\torder by rowid desc limit 1";
constexpr const char* kNewestByDays =
    "select rowid from %s.message\n\t\twhere category = ? and creation_time < ?\n\t\torder by rowid "
    "desc limit 1 ";
constexpr const char* kNewestByCount =
    "select rowid from %s.message\n\t\t where category = ?\n\t\t and creation_time < ?\n\t\t order "
    "by rowid desc limit 1 offset ? ";
constexpr const char* kEmptyMessage =
    "update %s.message\n\t\t set deletion_token = null, data = null\n\t\t where rowid = ?\n\t\t and "
    "not (deletion_token is null and data is null)";
// The message view joins each message to its full-text row, so the kept row keeps one, with
// its text cleared (as a deletion clears it).
constexpr const char* kEmptyMessageText =
    "update %s.fts_message set text = '' where rowid = ? and text <> ''";
constexpr const char* kNewestOldID =
    "select id from %s.message\n\t\t where category = ? and rowid <= ?\n\t\t order by rowid desc\n\t\t "
    "limit 1";
constexpr const char* kDeleteOldMessages =
    "delete from %s.message\n\t\t where category = ? and rowid <= ?";
// A message's full-text row has the message's rowid. Only the rows of the messages being
// deleted go: other categories keep theirs, or they would drop out of the message view.
constexpr const char* kDeleteOldFts =
    "delete from %s.fts_message\n\t\t where rowid in (select rowid from %s.message\n\t\t where "
    "category = ? and rowid <= ?)";

std::string OnSchema(const char* sql, const std::string& schema) {
  return Sprintf(sql, schema.c_str());
}

// Milliseconds since the epoch as "2006-01-02 15:04:05.000 UTC"; the number itself when the
// date cannot be formed.
std::string UTCText(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  std::tm tm{};
  time_t t = static_cast<time_t>(secs);
  char buf[64];
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return Sprintf("%" PRId64 " ms", ms);
  }
  return Sprintf("%s.%03d UTC", buf, static_cast<int>(milli));
}

// The single row id of `sql`, or -1 when there is no row.
Result<int64_t> RowIDOrNone(dbutil::Queryer& q, const std::string& sql, dbutil::Args args) {
  int64_t rowid = -1;
  auto scanned = q.QueryRow(sql, args).Scan({&rowid});
  if (!scanned) {
    if (scanned.error() == quorerr::ErrNoRows) return int64_t{-1};
    return Fail(scanned.error());
  }
  return rowid;
}

}  // namespace

int64_t RetentionManager::computeCutoffDate(int32_t days) const {
  // CurrentDate() is at most the largest int64 and days * 86400000 at most about 1.9e17:
  // the difference cannot overflow.
  const int64_t current = static_cast<int64_t>(CurrentDate());
  const int64_t cutoff = current - static_cast<int64_t>(days) * kRetentionDayMs;
  quorlog::Logf("debug: computeCutoffDate: current = %s", UTCText(current).c_str());
  quorlog::Logf("debug: computeCutoffDate: cutoffDate = %s", UTCText(cutoff).c_str());
  return cutoff;
}

Result<int64_t> RetentionManager::getNewestDeletableRowIDbyDays(dbutil::Queryer& q,
                                                                const std::string& schema,
                                                                int32_t days,
                                                                uint16_t category) const {
  const int64_t cutoff = computeCutoffDate(days);
  quorlog::Logf("debug: getNewestDeletableRowIDbyDays: current = %llu; cutoff = %lld",
                static_cast<unsigned long long>(CurrentDate()), static_cast<long long>(cutoff));
  QUOR_TRY_ASSIGN(int64_t rowid,
                  RowIDOrNone(q, OnSchema(kNewestByDays, schema), {category, cutoff}));
  if (rowid == -1) {
    quorlog::Logf("debug: getNewestDeletableRowIDbyDays: no rows: rowid = -1");
  } else {
    quorlog::Logf("debug: getNewestDeletableRowIDbyDays: rowid = %lld",
                  static_cast<long long>(rowid));
  }
  return rowid;
}

Result<int64_t> RetentionManager::getNewestDeletableRowIDbyCount(dbutil::Queryer& q,
                                                                 const std::string& schema,
                                                                 int32_t count,
                                                                 uint16_t category) const {
  const int64_t current = static_cast<int64_t>(CurrentDate());
  QUOR_TRY_ASSIGN(int64_t rowid,
                  RowIDOrNone(q, OnSchema(kNewestByCount, schema), {category, current, count}));
  if (rowid == -1) {
    quorlog::Logf("debug: getNewestDeletableRowIDbyCount: no rows: rowid = -1");
  } else {
    quorlog::Logf("debug: getNewestDeletableRowIDbyCount: rowid = %lld",
                  static_cast<long long>(rowid));
  }
  return rowid;
}

Result<RetentionCut> RetentionManager::NeedsWork(BytesView channel, uint16_t category,
                                                 RetentionPolicy policy) {
  const std::string schema = schemaOf(channel);
  QUOR_TRY_ASSIGN(auto read, manager_.StartReadTransactionForChannel(schema));
  auto look = [&]() -> Result<RetentionCut> {
    int64_t byDays = -1;
    int64_t byCount = -1;
    if (policy.MaxDays != kRetentionNoLimit) {
      QUOR_TRY_ASSIGN(byDays,
                      getNewestDeletableRowIDbyDays(*read, schema, policy.MaxDays, category));
    }
    if (policy.MaxMessages != kRetentionNoLimit) {
      QUOR_TRY_ASSIGN(byCount,
                      getNewestDeletableRowIDbyCount(*read, schema, policy.MaxMessages, category));
    }
    RetentionCut cut;
    QUOR_TRY_ASSIGN_WRAP(cut.newestRowIDinCategory, "Find max message",
                         RowIDOrNone(*read, OnSchema(kNewestOfCategory, schema), {category}));
    cut.newestRowIDtoBeDeleted = std::max(byDays, byCount);  // the stricter limit wins
    return cut;
  };
  auto cut = look();
  auto closed = read->Close();
  QUOR_TRY(cut);
  QUOR_TRY(closed);
  return *cut;
}

Result<bool> deleteMessageContent(dbutil::QueryExecuter& t, const std::string& schema,
                                  int64_t rowid) {
  QUOR_TRY_ASSIGN(auto emptied, t.Exec(OnSchema(kEmptyMessage, schema), {rowid}));
  QUOR_TRY_ASSIGN(auto cleared, t.Exec(OnSchema(kEmptyMessageText, schema), {rowid}));
  return emptied.rows_affected > 0 || cleared.rows_affected > 0;
}

Result<RetentionDeleted> deleteOldMessages(dbutil::QueryExecuter& t, const std::string& schema,
                                           int64_t cut, uint16_t category) {
  {
    auto rows = t.Query(OnSchema(kNewestOldID, schema), {category, cut});
    if (!rows) return Fail(rows.error().Wrap("Query 1"));
    auto more = rows->Next();
    if (!more) return Fail(more.error().Wrap("Scan"));
    if (!*more) return RetentionDeleted{};
    Bytes id;
    auto scanned = rows->Scan({dbutil::Dest::Blob(&id)});
    if (!scanned) return Fail(scanned.error().Wrap("Scan"));
  }
  RetentionDeleted deleted;
  // The full-text rows first: they are found through the message rows.
  const std::string deleteFts = Sprintf(kDeleteOldFts, schema.c_str(), schema.c_str());
  QUOR_TRY_ASSIGN(auto fts, t.Exec(deleteFts, {category, cut}));
  deleted.ftsRows = fts.rows_affected;
  QUOR_TRY_ASSIGN(auto msgs, t.Exec(OnSchema(kDeleteOldMessages, schema), {category, cut}));
  deleted.messageRows = msgs.rows_affected;
  return deleted;
}

}  // namespace quor::client_backend
