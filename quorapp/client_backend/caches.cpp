#include "quorapp/client_backend/caches.h"

#include "quorlib/util/canonical.h"

#include <algorithm>

namespace quor::client_backend {

std::optional<Bytes> SearchAtTimeList(const std::vector<AtTimeCacheData>& list, uint64_t t) {
  // In list order, not by bisection: a list in storing order need not be sorted by time.
  for (const AtTimeCacheData& e : list) {
    if (e.creationTime <= t) return e.hash;
  }
  return std::nullopt;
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

std::optional<Bytes> NewestChildCache::Get(const ChildRowLookupData& lookup) const {
  auto v = cache_.Get(childIdentifier(lookup));
  if (!v) return std::nullopt;
  return std::move(v->hash);
}

NewestChildCache::SetOutcome NewestChildCache::set(const CachedChild& child) {
  ChildRowLookupData lookup = child.childLookupData();
  return setKeyed(childIdentifier(lookup), lookup.Time, child.GetHash());
}

NewestChildCache::SetOutcome NewestChildCache::setKeyed(std::string key, uint64_t time,
                                                        BytesView hash) {
  auto old = cache_.Get(key);
  if (old && old->time > time) return {};
  const size_t before = cache_.Len();
  cache_.Put(std::move(key), NewestChildValue{time, Bytes(hash)});
  ++changes_;
  // A new key that left the count as it was made room by dropping the oldest entry.
  return {true, !old && cache_.Len() == before};
}

void NewestChildCache::unset(const ChildRowLookupData& lookup) {
  cache_.Delete(childIdentifier(lookup));
  ++changes_;
}

}  // namespace quor::client_backend
