// The retention manager: its map, the recording of policies and the daily pass.

#include "quorapp/client_backend/retention/retention.h"

#include "quorapp/dbutil/dbutil.h"
#include "quorlib/events/categories.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/idtext.h"

#include <limits>

namespace quor::client_backend {

namespace {

// The categories a pass prunes: regular messages only.
constexpr uint16_t kPrunedCategories[] = {events::MessageCategoryRegular};

// The column order is the order in which readChannelRetention scans its destinations; change both
// together.
constexpr std::string_view kLoadRetention =
    "select channel, category, max_days, max_messages, last_deletion_date\n\t\tfrom channel_retention";
// The fixed 0 in the last column marks the policy as not yet applied, and the map entries set
// beside this statement carry the same 0.
constexpr std::string_view kReplacePolicy =
    "insert or replace into channel_retention\n\t\t\t(channel, category, max_days, max_messages, "
    "last_deletion_date)\n\t\t\tvalues (?, ?, ?, ?, 0)";
// A policy's setting and its row are written under this savepoint, so that both or
// neither stay.
constexpr std::string_view kPolicySavepoint = "savepoint retention_policy";
// Rolling back to a savepoint undoes the changes but leaves the savepoint open, so the release has
// to follow on this path as well.
constexpr std::string_view kUndoPolicySavepoint = "rollback to savepoint retention_policy";
constexpr std::string_view kReleasePolicySavepoint = "release savepoint retention_policy";
constexpr std::string_view kUpdateDeletionDate =
    "update channel_retention\n\t\tset last_deletion_date = ?\n\t\twhere channel = ? and category = ?";
// Used when the update above matches no row, as for a channel that has no recorded policy.
constexpr std::string_view kInsertDeletionDate =
    "\n\t\t\tinsert into channel_retention\n\t\t\t(channel, category, max_days, max_messages, "
    "last_deletion_date)\n\t\t\tvalues (?, ?, ?, ?, ?)\n\t\t";

// Each step of a pass (emptying the newest old message, deleting the older ones) runs under
// this savepoint, so that a step that fails part way is undone whole.
constexpr std::string_view kStepSavepoint = "savepoint retention_step";
constexpr std::string_view kUndoStepSavepoint = "rollback to savepoint retention_step";
constexpr std::string_view kReleaseStepSavepoint = "release savepoint retention_step";

// Runs `step` of a pass in `t` whole or not at all: when it fails, what it changed is rolled
// back, so that the pass commits only the steps before it, each complete (never a message
// emptied while its text stays in the full-text index). When that rollback fails too, the
// write fails as a whole (WriteTx::End) and commits nothing. The step's result.
template <class F>
auto wholeStep(WriteTx& t, F&& step) -> decltype(step()) {
  QUOR_TRY(t.Exec(kStepSavepoint));
  auto done = step();
  if (!done) {
    // After a successful undo the code falls through to the release, which takes the still open
    // savepoint off the stack.
    if (auto undone = t.Exec(kUndoStepSavepoint); !undone) {
      (void)t.End(done.error());
      return done;
    }
  }
  // A release error is reported just when the step itself succeeded; otherwise the step's own
  // error is the more useful one and is returned below.
  if (auto released = t.Exec(kReleaseStepSavepoint); !released && done) {
    return Fail(released.error());
  }
  return done;
}

// SQLite integers are signed 64-bit, so a day above that range could not be stored and compared as
// the same number. 2^63 becomes 2^63 - 1; smaller values pass unchanged.
uint64_t ClampDay(uint64_t day) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return day > kMax ? kMax : day;
}

// The settings `channel_retention` holds.
Result<ChannelRetentionMap> readChannelRetention(dbutil::Queryer& q) {
  // Rows are gathered in a local map, so a failure part way returns an error and no half-filled
  // settings.
  ChannelRetentionMap out;
  QUOR_TRY_ASSIGN(auto rows, q.Query(kLoadRetention));
  while (true) {
    QUOR_TRY_ASSIGN(bool more, rows.Next());
    if (!more) break;
    Bytes channel;
    uint16_t category = 0;
    RetentionEntry entry;
    QUOR_TRY(rows.Scan({dbutil::Dest::Blob(&channel), &category, &entry.policy.MaxDays,
                        &entry.policy.MaxMessages, &entry.lastDeletionDate}));
    out.set(channel, category, entry);
  }
  return out;
}

}  // namespace

// ---- ChannelRetentionMap ----

RetentionEntry ChannelRetentionMap::getPolicy(BytesView channel, uint16_t category) const {
  auto c = channels_.find(channel);
  // An unknown channel is answered with a default entry and is not added to the map, so a lookup
  // does not change the channel count.
  if (c == channels_.end()) return RetentionEntry{};
  auto k = c->second.find(category);
  if (k == c->second.end()) return RetentionEntry{};
  return k->second;
}

void ChannelRetentionMap::set(BytesView channel, uint16_t category, RetentionEntry entry) {
  auto c = channels_.find(channel);
  // The channel's bytes are copied into a key just when the channel is new; an existing one keeps
  // its other categories.
  if (c == channels_.end()) c = channels_.emplace(Bytes(channel), CategoryPolicyMap{}).first;
  c->second[category] = entry;
}

// ---- RetentionManager ----

RetentionManager::RetentionManager(TransactionManager& manager, std::string storageName,
                                   uint64_t day)
    : manager_(manager), storageName_(std::move(storageName)), currentDate_(ClampDay(day)) {}

Result<std::unique_ptr<RetentionManager>> RetentionManager::loadChannelRetention(
    TransactionManager& manager, std::string storageName) {
  // A clock set before 1970 gives a negative day, which would turn into a huge value as unsigned,
  // so it is taken as 0.
  int64_t today = quortime::CurrentDay();
  // Plain new is used because the constructor is private and std::make_unique could not call it.
  std::unique_ptr<RetentionManager> m(new RetentionManager(
      manager, std::move(storageName), today < 0 ? 0 : static_cast<uint64_t>(today)));

  QUOR_TRY_ASSIGN(auto read, manager.StartReadTransaction());
  auto loaded = readChannelRetention(*read);
  // The read is closed before either result is tested, so a failed load does not leave it open.
  auto closed = read->Close();
  QUOR_TRY(loaded);
  QUOR_TRY(closed);
  m->settings_ = std::move(*loaded);
  return m;
}

Result<void> RetentionManager::reloadChannelRetention(dbutil::Queryer& q) {
  // The table is read before the lock is taken, which keeps the rule that the mutex is not held
  // across a statement.
  auto loaded = readChannelRetention(q);
  std::lock_guard lock(mu_);
  settings_ = loaded ? std::move(*loaded) : ChannelRetentionMap{};
  if (!loaded) return Fail(loaded.error());
  return Ok();
}

std::string RetentionManager::schemaOf(BytesView channel) const {
  return dbutil::ChannelSchemaName(storageName_, channel);
}

Result<void> RetentionManager::SetRetentionPolicy(dbutil::QueryExecuter& t, BytesView channel,
                                                  uint16_t category, RetentionPolicy policy) {
  quorlog::Logf("debug: SetRetentionPolicy(%s, %d, (%d, %d)", util::HexLower(channel).c_str(),
                category, policy.MaxDays, policy.MaxMessages);
  // The row is written first: if this fails, the function returns before the map is touched.
  QUOR_TRY(t.Exec(kReplacePolicy,
                  {dbutil::Blob(channel), category, policy.MaxDays, policy.MaxMessages}));
  std::lock_guard lock(mu_);
  settings_.set(channel, category, RetentionEntry{policy, 0});
  return Ok();
}

Result<bool> RetentionManager::SetRetentionPolicyWithRow(
    dbutil::QueryExecuter& t, BytesView channel, uint16_t category, RetentionPolicy policy,
    const std::function<Result<bool>()>& storeRow) {
  quorlog::Logf("debug: SetRetentionPolicy(%s, %d, (%d, %d)", util::HexLower(channel).c_str(),
                category, policy.MaxDays, policy.MaxMessages);
  QUOR_TRY(t.Exec(kPolicySavepoint));
  // Both statements run inside a lambda so that a failure of either one reaches the shared undo
  // below and does not return with the savepoint open.
  auto stored = [&]() -> Result<bool> {
    QUOR_TRY(t.Exec(kReplacePolicy,
                    {dbutil::Blob(channel), category, policy.MaxDays, policy.MaxMessages}));
    return storeRow();
  }();
  // An answer of false is undone just like an error, but it is passed on to the caller as false
  // and not as a failure.
  if (!stored || !*stored) {
    // Neither the setting nor the row: the write goes on as if the event had not come.
    if (auto undone = t.Exec(kUndoPolicySavepoint); !undone) {
      return Fail(undone.error().Wrap("ROLLBACK TO SAVEPOINT"));
    }
  }
  // Needed on both paths, since the rollback above leaves the savepoint in place.
  QUOR_TRY(t.Exec(kReleasePolicySavepoint));
  // The map changes after the release has succeeded, so a failing release returns with the old
  // setting still in memory.
  if (stored && *stored) {
    std::lock_guard lock(mu_);
    settings_.set(channel, category, RetentionEntry{policy, 0});
  }
  return stored;
}

void RetentionManager::SetCurrentDate(uint64_t day) { currentDate_.store(ClampDay(day)); }

uint64_t RetentionManager::CurrentDate() const { return currentDate_.load(); }

RetentionEntry RetentionManager::getPolicy(BytesView channel, uint16_t category) const {
  // The entry is returned by value, so the caller can go on using it after the lock is gone.
  std::lock_guard lock(mu_);
  return settings_.getPolicy(channel, category);
}

Result<void> RetentionManager::ApplyRetentionPolicy(BytesView channel) {
  const std::string schema = schemaOf(channel);
  QUOR_TRY_ASSIGN(auto t, manager_.StartWriteTransactionForChannel(schema));
  Result<void> result = Ok();
  for (uint16_t category : kPrunedCategories) {
    quorlog::Logf("debug: ApplyRetentionPolicy: category = %d", category);
    result = applyRetentionPolicyToOneCategory(*t, channel, schema, category);
    if (!result) break;
  }
  // The write is closed before the result is tested, so the steps completed before a failure are
  // committed; the pass's error takes precedence over one from closing.
  auto closed = t->Close();
  QUOR_TRY(result);
  return closed;
}

Result<void> RetentionManager::applyRetentionPolicyToOneCategory(WriteTx& t, BytesView channel,
                                                                 const std::string& schema,
                                                                 uint16_t category) {
  RetentionEntry entry = getPolicy(channel, category);
  // The comparison is not plain equality, so a day that moved back does not start another pass:
  // recorded 172800000 against current 86400000 counts as done. A newly recorded policy has 0 and
  // runs on any current day above 0.
  if (entry.lastDeletionDate >= CurrentDate()) return Ok();  // this retention day is done

  QUOR_TRY_ASSIGN(RetentionCut cut, NeedsWork(channel, category, entry.policy));
  quorlog::Logf(
      "debug: ApplyRetentionPolicy: (%d): newestRowIDtoBeDeleted = %lld, newestRowIDinChannel = %lld",
      category, static_cast<long long>(cut.newestRowIDtoBeDeleted),
      static_cast<long long>(cut.newestRowIDinCategory));
  // With nothing to delete the day is recorded all the same, which spares further passes on that
  // day the search.
  if (cut.newestRowIDtoBeDeleted == -1) return setDeletionDate(t, channel, category);

  int64_t upTo = cut.newestRowIDtoBeDeleted;
  // With category rows 5, 8 and 9 and a cut of 9, row 9 is emptied, the cut drops to 8, and rows 5
  // and 8 are deleted. With a cut of 8, nothing is emptied and the same two rows go.
  if (upTo == cut.newestRowIDinCategory) {
    // The newest row of the category ends its chain: keep it, emptied.
    QUOR_TRY(wholeStep(t, [&] { return deleteMessageContent(t, schema, upTo); }));
    // Row ids may have gaps or belong to other categories; one less is still right, because the
    // delete takes the category's rows up to the cut.
    upTo -= 1;
  }
  QUOR_TRY_ASSIGN(RetentionDeleted deleted,
                  wholeStep(t, [&] { return deleteOldMessages(t, schema, upTo, category); }));
  quorlog::Logf("debug: applyRetentionPolicyToOneCategory: deleted %lld msg rows, %lld fts rows",
                static_cast<long long>(deleted.messageRows),
                static_cast<long long>(deleted.ftsRows));
  // Reached after both steps succeeded; a failure above returns first, so the next pass tries
  // again on the same day.
  return setDeletionDate(t, channel, category);
}

Result<void> RetentionManager::setDeletionDate(dbutil::QueryExecuter& t, BytesView channel,
                                               uint16_t category) {
  // Read once, so that the table and the map get the same day even if another task sets a new one
  // meanwhile.
  const uint64_t day = CurrentDate();
  quorlog::Logf("debug: setDeletionDate(%s, %d, %llu)", util::HexLower(channel).c_str(), category,
                static_cast<unsigned long long>(day));
  QUOR_TRY_ASSIGN(auto updated,
                  t.Exec(kUpdateDeletionDate, {day, dbutil::Blob(channel), category}));
  // No row means no recorded policy. The inserted one has no limits, so it remembers the day
  // without restricting the channel.
  if (updated.rows_affected == 0) {
    QUOR_TRY(t.Exec(kInsertDeletionDate,
                    {dbutil::Blob(channel), category, kRetentionNoLimit, kRetentionNoLimit, day}));
  }
  std::lock_guard lock(mu_);
  // The entry is fetched again so that just its day changes and its limits stay. When there is
  // none, the default is unlimited, which matches the row inserted above.
  RetentionEntry entry = settings_.getPolicy(channel, category);
  entry.lastDeletionDate = day;
  settings_.set(channel, category, entry);
  return Ok();
}

}  // namespace quor::client_backend
