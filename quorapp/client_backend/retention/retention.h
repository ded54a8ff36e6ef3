#pragma once

// Message retention: each channel's newest retention policy, enforced on this device's copy
// once per retention day.
//
// A channel's members limit how long its regular messages are kept, by age in days and by
// count. The store records every stored policy in the account table `channel_retention`
// (one row per channel and category) and mirrors that table in memory. Once per retention
// day, per channel, the pass deletes the old regular (category 1) message rows of the
// channel database, with their full-text rows. The newest row of the pruned category is
// never deleted, because the category's chain ends there (the next message names it as its
// predecessor, and verification looks it up): when it is old, it is only emptied (content,
// deletion token and its indexed text).
//
// The retention day is the start of a UTC day in milliseconds: at first the local clock's,
// afterwards the server's, set by the application core before it applies retention.

#include "quorapp/client_backend/txmanager/transaction_manager.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quor::client_backend {

// The value of either limit that means "no limit of that kind" (the largest int32).
inline constexpr int32_t kRetentionNoLimit = 0x7fffffff;
// The length of a UTC day.
inline constexpr int64_t kRetentionDayMs = 86'400'000;

// The limits of one channel and category.
struct RetentionPolicy {
  int32_t MaxDays = kRetentionNoLimit;
  int32_t MaxMessages = kRetentionNoLimit;
  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

// The policy of every channel and category without an entry.
inline constexpr RetentionPolicy unlimitedRetentionPolicy{kRetentionNoLimit, kRetentionNoLimit};

// A policy and the retention day of its last completed run (0: never).
struct RetentionEntry {
  RetentionPolicy policy = unlimitedRetentionPolicy;
  uint64_t lastDeletionDate = 0;
  friend bool operator==(const RetentionEntry&, const RetentionEntry&) = default;
};

// Category -> entry.
using CategoryPolicyMap = std::map<uint16_t, RetentionEntry>;

// Channel id (its bytes) -> the channel's categories.
class ChannelRetentionMap {
 public:
  // The entry of (channel, category); unlimitedRetentionPolicy with day 0 when there is none
  // (also when the channel has entries for other categories only).
  RetentionEntry getPolicy(BytesView channel, uint16_t category) const;
  // Sets the entry of (channel, category).
  void set(BytesView channel, uint16_t category, RetentionEntry entry);
  size_t channelCount() const { return channels_.size(); }

 private:
  std::map<Bytes, CategoryPolicyMap, std::less<>> channels_;
};

// What NeedsWork found: the newest row id to delete (-1: none) and the newest row id of the
// category in the channel's `message` table (-1: none).
struct RetentionCut {
  int64_t newestRowIDtoBeDeleted = -1;
  int64_t newestRowIDinCategory = -1;
};

// The counts of one deleteOldMessages.
struct RetentionDeleted {
  int64_t messageRows = 0;
  int64_t ftsRows = 0;
};

// The retention manager of one store. Lives as long as the store; `manager` must outlive it.
//
// Thread-safety: any task may call any operation. The map is read and changed inside write
// transactions of the store, which run one at a time, and is also guarded by its own mutex
// (never held across a statement). The current day is atomic.
class RetentionManager {
 public:
  // Makes the manager of a store: the current day is the start of the current UTC day by
  // the process clock, and the map is filled from `channel_retention` in one read
  // transaction. A failing query, row scan or step fails the load with that error.
  // `storageName` is the account storage name that channel schema names are built from
  // (empty for the in-memory store).
  static Result<std::unique_ptr<RetentionManager>> loadChannelRetention(TransactionManager& manager,
                                                                        std::string storageName);

  RetentionManager(const RetentionManager&) = delete;
  RetentionManager& operator=(const RetentionManager&) = delete;

  // Records a newly stored policy of (channel, category) in `t` (replacing the row, with
  // last_deletion_date 0) and then in the map, so that the next pass runs even if one already
  // ran on this retention day. A failing statement leaves the map unchanged.
  Result<void> SetRetentionPolicy(dbutil::QueryExecuter& t, BytesView channel, uint16_t category,
                                  RetentionPolicy policy);
  // The same for a policy event, together with the insert of its row (`storeRow`, which
  // answers whether it stored the row): in one savepoint of `t`, the table row and then
  // storeRow. When storeRow fails or stores nothing (the row is there already), the
  // savepoint is rolled back, neither the table nor the map changes, and storeRow's answer
  // is the result; a refused policy never takes effect. storeRow must change nothing
  // outside the database before it has inserted the row.
  Result<bool> SetRetentionPolicyWithRow(dbutil::QueryExecuter& t, BytesView channel,
                                         uint16_t category, RetentionPolicy policy,
                                         const std::function<Result<bool>()>& storeRow);

  // Makes the map what `channel_retention` holds again, read through `q`: after a write whose
  // COMMIT failed, whose changes of the map must not stay. When the table cannot be read, the
  // map is emptied (every channel unlimited: nothing is pruned under a setting that may not
  // be stored) and the error is returned.
  Result<void> reloadChannelRetention(dbutil::Queryer& q);

  // Sets the retention day (ms of a UTC midnight). Values above the largest int64 are taken
  // as the largest int64. A smaller day than before leaves every channel done until the day
  // passes the recorded one again.
  void SetCurrentDate(uint64_t day);
  uint64_t CurrentDate() const;

  // The pass of one channel (the store's ApplyRetentionPolicy): one write transaction with
  // the channel's database attached, closed (so committed) on every way out; for each pruned
  // category (only regular messages) the policy is applied unless this retention day is
  // done. Each step (emptying the newest old message; deleting the older ones) is kept
  // whole or undone whole: the steps done before a failure stay, the failing one leaves
  // nothing, and the day is then not recorded (a step that cannot be undone fails the write
  // as a whole: nothing of the pass stays). The first error is returned. The store's caches
  // forget the rows a pass deleted or emptied at its write's close, as they do every
  // changed row.
  Result<void> ApplyRetentionPolicy(BytesView channel);

  // The newest row id of `category` that `policy` deletes (the stricter limit wins) and the
  // newest row id of `category` in the channel's `message` table, read in a read
  // transaction of the channel (inside the caller's write when it has one).
  Result<RetentionCut> NeedsWork(BytesView channel, uint16_t category, RetentionPolicy policy);

  // The entry of (channel, category) as the map holds it.
  RetentionEntry getPolicy(BytesView channel, uint16_t category) const;

  // currentDate - days * 86400000: may lie before 1970.
  int64_t computeCutoffDate(int32_t days) const;

 private:
  RetentionManager(TransactionManager& manager, std::string storageName, uint64_t day);

  std::string schemaOf(BytesView channel) const;
  Result<void> applyRetentionPolicyToOneCategory(WriteTx& t, BytesView channel,
                                                 const std::string& schema, uint16_t category);
  Result<int64_t> getNewestDeletableRowIDbyDays(dbutil::Queryer& q, const std::string& schema,
                                                int32_t days, uint16_t category) const;
  Result<int64_t> getNewestDeletableRowIDbyCount(dbutil::Queryer& q, const std::string& schema,
                                                 int32_t count, uint16_t category) const;
  Result<void> setDeletionDate(dbutil::QueryExecuter& t, BytesView channel, uint16_t category);

  TransactionManager& manager_;
  const std::string storageName_;
  std::atomic<uint64_t> currentDate_;
  mutable std::mutex mu_;        // guards settings_
  ChannelRetentionMap settings_;
};

// The statements of a pass on the channel schema `schema`, for the manager and its tests.

// Empties the row `rowid` (deletion token and content set to NULL) and clears its text in
// the full-text index, so that deleted text can no longer be found. The row stays with its
// id, category, chain fields, times and signature, and keeps its (now empty) full-text row,
// which the message view joins on. A row emptied before is success too. True when the row
// was changed.
Result<bool> deleteMessageContent(dbutil::QueryExecuter& t, const std::string& schema,
                                  int64_t rowid);

// Deletes every `category` row whose row id is at most `cut` (whatever its creation time),
// and the full-text rows of exactly those messages. Nothing is deleted when the category has
// no row up to the cut. Errors: "Query 1 failed: %s", "Scan failed: %s", and the statements'
// own errors unchanged.
Result<RetentionDeleted> deleteOldMessages(dbutil::QueryExecuter& t, const std::string& schema,
                                           int64_t cut, uint16_t category);

}  // namespace quor::client_backend
