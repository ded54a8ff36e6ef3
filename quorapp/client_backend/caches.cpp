#include "quorapp/client_backend/caches.h"

#include <algorithm>

#include "quorlib/util/canonical.h"

namespace quor::client_backend {

std::optional<Bytes> SearchAtTimeList(const std::vector<atTimeCacheData>& list, uint64_t t) {
  // In list order, not by bisection: a list in storing order need not be sorted by time.
  for (const atTimeCacheData& e : list) {
    if (e.creationTime <= t) return e.hash;
  }
  return std::nullopt;
}

std::string childIdentifier(const childRowLookupData& lookup) {
  Bytes category;
  category.push_back(static_cast<char>(lookup.Category & 0xff));
  category.push_back(static_cast<char>(lookup.Category >> 8));
  std::vector<Bytes> parts{lookup.Table, category, lookup.ParentHash};
  return util::JoinStringToBeSigned(parts);
}

std::string childDatabaseQuery(const childRowLookupData& lookup) {
  std::string q = "select id, max(rowid) from " + lookup.Table + " where " + lookup.ParentColumn + "=?";
  if (lookup.Category != 0) q += " and Category = ?";
  return q;
}

std::string childDbSchema(const childRowLookupData& lookup) {
  auto dot = lookup.Table.find('.');
  return dot == std::string::npos ? std::string() : lookup.Table.substr(0, dot);
}

std::optional<Bytes> newestChildCache::Get(const childRowLookupData& lookup) const {
  auto v = cache_.Get(childIdentifier(lookup));
  if (!v) return std::nullopt;
  return v->hash;
}

void newestChildCache::set(const cachedChild& child) {
  childRowLookupData lookup = child.childLookupData();
  std::string key = childIdentifier(lookup);
  if (auto old = cache_.Get(key); old && old->time > lookup.Time) return;
  cache_.Put(std::move(key), newestChildValue{lookup.Time, child.GetHash()});
}

void newestChildCache::unset(const childRowLookupData& lookup) {
  cache_.Delete(childIdentifier(lookup));
}

}  // namespace quor::client_backend
