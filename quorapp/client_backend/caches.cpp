#include "quorapp/client_backend/caches.h"

#include "quorlib/quorlog/log.h"
#include "quorlib/util/canonical.h"

#include <algorithm>
#include <cstdlib>

namespace quor::client_backend {

const Bytes* SearchAtTimeList(const std::vector<AtTimeCacheData>& list, uint64_t t) {
  // In list order, not by bisection: a list in storing order need not be sorted by time.
  for (const AtTimeCacheData& e : list) {
    if (e.creationTime <= t) return &e.hash;
  }
  return nullptr;
}

std::string childIdentifier(const ChildRowLookupData& lookup) {
  Bytes category;
  category.push_back(static_cast<char>(lookup.Category & 0xff));
  category.push_back(static_cast<char>(lookup.Category >> 8));
  return util::JoinStringToBeSigned(
      {BytesView(lookup.Table), BytesView(category), BytesView(lookup.ParentHash)});
}

std::string childDatabaseQuery(const ChildRowLookupData& lookup) {
  std::string q =
      "select id, max(rowid) from " + lookup.Table + " where " + lookup.ParentColumn + "=?";
  if (lookup.Category != 0) q += " and Category = ?";
  return q;
}

std::string childDbSchema(const ChildRowLookupData& lookup) {
  auto dot = lookup.Table.find('.');
  return dot == std::string::npos ? std::string() : lookup.Table.substr(0, dot);
}

size_t childIdentifierCategoryAt(std::string_view key) {
  auto parts = util::SplitStringToBeSigned(key);
  if (!parts || parts->size() != 3 || (*parts)[1].size() != 2) return std::string_view::npos;
  return static_cast<size_t>((*parts)[1].data() - key.data());
}

void NewestChildCache::unsetAllCategories(std::string_view table, BytesView parent) {
  // The key of the parent's category 0, and where its category lies in it: a key of the
  // same table and parent is the same key with other bytes there, and no other key is.
  ChildRowLookupData lookup;
  lookup.Table = std::string(table);
  lookup.ParentHash = Bytes(parent);
  const std::string any = childIdentifier(lookup);
  const size_t at = childIdentifierCategoryAt(any);
  if (at == std::string_view::npos) {
    quorlog::Logf("childIdentifier made a key that does not split: %zu bytes", any.size());
    std::abort();
  }
  const std::string_view before = std::string_view(any).substr(0, at);
  const std::string_view after = std::string_view(any).substr(at + 2);
  auto ofParent = [&](std::string_view key) {
    return key.size() == any.size() && key.starts_with(before) && key.ends_with(after);
  };
  cache_.DeleteIf(ofParent);
  std::erase_if(held_, [&](const auto& entry) { return ofParent(entry.first); });
  // Counted even when none was there: a reader that missed before must not enter what it
  // read then (as unset).
  ++changes_;
}

std::optional<Bytes> NewestChildCache::Get(const ChildRowLookupData& lookup) const {
  const std::string key = childIdentifier(lookup);
  if (holding()) {
    if (auto it = held_.find(key); it != held_.end()) return it->second.hash;
  }
  auto v = cache_.Get(key);
  if (!v) return std::nullopt;
  return std::move(v->hash);
}

NewestChildCache::SetOutcome NewestChildCache::set(const CachedChild& child) {
  ChildRowLookupData lookup = child.childLookupData();
  return setKeyed(childIdentifier(lookup), lookup.Time, child.GetHash());
}

NewestChildCache::SetOutcome NewestChildCache::setKeyed(std::string_view key, uint64_t time,
                                                        BytesView hash) {
  if (holding()) {
    // The entry this task sees is its held one, else the cache's.
    auto it = held_.find(std::string(key));
    if (it != held_.end()) {
      if (it->second.time > time) return {};
      it->second = NewestChildValue{time, Bytes(hash)};
    } else {
      auto old = cache_.Get(key);
      if (old && old->time > time) return {};
      held_.emplace(std::string(key), NewestChildValue{time, Bytes(hash)});
    }
    ++changes_;
    return {true, false};
  }
  using Stored = lru::LRU<NewestChildValue>::Stored;
  const Stored stored = cache_.PutUnless(key, NewestChildValue{time, Bytes(hash)},
                                         [&](const NewestChildValue& old) { return old.time > time; });
  if (stored == Stored::kKept) return {};
  ++changes_;
  return {true, stored == Stored::kAddedDropOldest};
}

void NewestChildCache::unset(const ChildRowLookupData& lookup) {
  const std::string key = childIdentifier(lookup);
  held_.erase(key);
  cache_.Delete(key);
  ++changes_;
}

void NewestChildCache::Hold() {
  held_.clear();
  holder_ = std::this_thread::get_id();
}

void NewestChildCache::Publish() {
  holder_ = std::thread::id();
  for (auto& [key, value] : held_) {
    const uint64_t time = value.time;
    (void)cache_.PutUnless(key, std::move(value),
                           [&](const NewestChildValue& old) { return old.time > time; });
  }
  held_.clear();
  ++changes_;
}

void NewestChildCache::Drop() {
  holder_ = std::thread::id();
  held_.clear();
  ++changes_;
}

}  // namespace quor::client_backend
