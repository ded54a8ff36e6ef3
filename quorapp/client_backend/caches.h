#pragma once

// The store's caches besides the row cache: the at-time lists and the newest-child cache.
//
// Both are bounded caches (quorlib/lru): beyond their size they drop the entry put longest
// ago, and a lookup does not refresh an entry. Nothing is written back from a cache; the
// row storing and the lookups keep them current.

#include "quorapp/client_backend/rows/row.h"
#include "quorlib/lru/lru.h"
#include "quorlib/util/bytes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quor::client_backend {

// Entries of each cache.
inline constexpr int64_t kRowCacheSize = 5000;
inline constexpr int64_t kAtTimeCacheSize = 1000;
inline constexpr int64_t kNewestChildCacheSize = 5000;

// One entry of an at-time list: a row's server creation time and hash.
struct AtTimeCacheData {
  uint64_t creationTime = 0;
  Bytes hash;
};
// The rows of one at-time key, newest first. Shared and never changed once put.
using AtTimeList = std::shared_ptr<const std::vector<AtTimeCacheData>>;

// The kinds of at-time lists, by the ids that name one: an account's key rings (account),
// an account's member events in a channel (account, channel) and in an organisation
// (account, organisation), a channel's session keys (channel).
enum class AtTimeKind { kKeyRing, kMember, kOrgMember, kSessionKey };

// The hash of the first entry of `list` (newest first: by creation time, or in reverse
// storing order) whose time is at or before `t`, in place in `list`; null when every entry
// is later.
const Bytes* SearchAtTimeList(const std::vector<AtTimeCacheData>& list, uint64_t t);
// An entry found in an at-time list: its hash lives as long as `list` is held.
struct AtTimeHit {
  AtTimeList list;
  const Bytes* hash = nullptr;
};

// The newest-child cache key of a lookup: the canonical array of the table name, the
// category as 2 bytes low byte first, and the parent hash.
std::string childIdentifier(const ChildRowLookupData& lookup);
// Where the category's two bytes lie in `key`, a key childIdentifier made; npos for bytes
// that are no such key.
size_t childIdentifierCategoryAt(std::string_view key);
// "select id, max(rowid) from <table> where <parent column>=?" and, for a category other
// than 0, " and Category = ?"; with its arguments (parent hash, category).
std::string childDatabaseQuery(const ChildRowLookupData& lookup);
// The channel schema a lookup's table lies in: the text before the first ".", or empty.
std::string childDbSchema(const ChildRowLookupData& lookup);

// The newest child per parent, table and category. Not locked inside: every caller holds
// mu() around its use (the row storing, the newest-child reader, the purge of a channel),
// and takes it before the row-cache and at-time-cache locks, never after. Filling at open,
// before the store is shared, is the one use without it.
class NewestChildCache {
 public:
  NewestChildCache() : cache_(kNewestChildCacheSize, /*locked=*/false) {}
  NewestChildCache(const NewestChildCache&) = delete;
  NewestChildCache& operator=(const NewestChildCache&) = delete;

  std::mutex& mu() { return mu_; }

  // The cached hash for `lookup`, if any.
  std::optional<Bytes> Get(const ChildRowLookupData& lookup) const;

  // What a set did: whether the key's entry is now the child's, and whether an entry of
  // another key was dropped to make room.
  struct SetOutcome {
    bool entered = false;
    bool dropped = false;
  };
  // Makes `child` the entry of its key unless the entry has a later time (an equal time
  // replaces it).
  SetOutcome set(const CachedChild& child);
  // The same for the child of key `key` (childIdentifier of its lookup data), `time` and
  // `hash`.
  SetOutcome setKeyed(std::string_view key, uint64_t time, BytesView hash);
  // Removes the entry of `lookup`'s key; not an error if there is none.
  void unset(const ChildRowLookupData& lookup);
  // Removes the entries of every category of `table` and `parent` (ChildRowLookupData's
  // Table and ParentHash), held ones too, in one walk of the cache. A key is matched whole
  // but for its category: no entry of another table or parent goes, whatever their names.
  void unsetAllCategories(std::string_view table, BytesView parent);
  // Removes every entry, held ones too.
  void Purge() {
    cache_.Purge();
    held_.clear();
    ++changes_;
  }

  // From Hold on, the entries the calling task sets are held apart for it: its Get sees
  // them before the cache's, every other task sees the cache without them. Publish enters
  // them into the cache (as set would, each once); Drop forgets them. Either ends the hold.
  // For rows that other tasks must not meet before they are known to stay.
  void Hold();
  void Publish();
  void Drop();
  size_t Len() const { return cache_.Len(); }

  // The count of changes so far: entries entered, replaced, dropped or removed. Read
  // without mu() (a reader compares it with a count it saw before).
  uint64_t changes() const { return changes_.load(); }

 private:
  struct NewestChildValue {
    uint64_t time = 0;
    Bytes hash;
  };
  // True when the calling task holds its entries apart.
  bool holding() const {
    return holder_ != std::thread::id() && holder_ == std::this_thread::get_id();
  }

  std::mutex mu_;
  lru::LRU<NewestChildValue> cache_;
  std::atomic<uint64_t> changes_{0};
  std::thread::id holder_;  // the task whose entries are held apart, or none
  std::unordered_map<std::string, NewestChildValue> held_;  // its entries by key
};

}  // namespace quor::client_backend
