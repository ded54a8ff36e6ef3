/*
 * Keeps the names in a list by use and maps each to its list node, so touching or deleting one
 * needs no scan; both containers must change together.
 */
#include "quorapp/client_backend/txmanager/lru_db.h"

namespace quor::client_backend {

void LruDb::SetUsed(const std::string& name) {
  auto it = where_.find(name);
  if (it != where_.end()) {
    // Splicing moves the node itself, so the iterator kept in where_ stays valid.
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  order_.push_back(name);
  where_.emplace(name, std::prev(order_.end()));
}

Result<void> LruDb::Delete(const std::string& name) {
  auto it = where_.find(name);
  if (it == where_.end()) return Failf("No dbs with name %s being used", name.c_str());
  // The node goes first, since `it` is invalid once its map entry is erased.
  order_.erase(it->second);
  where_.erase(it);
  return Ok();
}

Result<std::string> LruDb::FindLeastUsed(const std::set<std::string>& in_use) const {
  if (order_.empty()) return Fail("Finding least used in an empty list!");
  for (const std::string& name : order_) {
    if (!in_use.contains(name)) return name;
  }
  return Fail("All are in used");
}

Result<std::string> LruDb::LeastUsed() const {
  if (order_.empty()) return Fail("There are no dbs");
  return order_.front();
}

}  // namespace quor::client_backend
