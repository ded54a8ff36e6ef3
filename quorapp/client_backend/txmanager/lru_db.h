#pragma once

// LruDb: the use order of the channel schemas of one connection, from least to most
// recently used. The attachment bookkeeping keeps one per connection and picks the schema
// to detach from it when the connection has no free slot.
//
// Not locked: used by the transaction manager's task alone.

#include "quorlib/quorerr/error.h"

#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quor::client_backend {

class LruDb {
 public:
  LruDb() = default;
  LruDb(const LruDb&) = delete;
  LruDb& operator=(const LruDb&) = delete;

  // Makes `name` the most recently used, adding it when absent. Never fails.
  void SetUsed(const std::string& name);
  // Removes `name`; "No dbs with name <name> being used" when absent.
  Result<void> Delete(const std::string& name);
  // The least recently used name that is not in `in_use`. Fails with "Finding least used
  // in an empty list!" when the order is empty and "All are in used" when every name is in
  // `in_use`.
  Result<std::string> FindLeastUsed(const std::set<std::string>& in_use) const;
  // The least recently used name; "There are no dbs" when empty.
  Result<std::string> LeastUsed() const;

  bool Contains(const std::string& name) const { return where_.contains(name); }
  size_t size() const { return order_.size(); }
  // The names from least to most recently used.
  const std::list<std::string>& order() const { return order_; }

 private:
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};

}  // namespace quor::client_backend
