#pragma once

// A bounded cache of named values that drops its oldest entry when full, with optional
// locking. The store keeps its row cache, at-time cache and newest-child cache in it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::lru {

// A reader/writer lock that can be switched off when made: when disabled every operation
// does nothing. Meets the Lockable and SharedLockable requirements, so std::unique_lock and
// std::shared_lock work with it.
class OptionalSharedMutex {
 public:
  explicit OptionalSharedMutex(bool enabled);
  ~OptionalSharedMutex();
  OptionalSharedMutex(const OptionalSharedMutex&) = delete;
  OptionalSharedMutex& operator=(const OptionalSharedMutex&) = delete;

  bool enabled() const { return mu_ != nullptr; }
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::unique_ptr<std::shared_mutex> mu_;  // null when disabled
};

// LRU<V>: at most `size` entries keyed by name, ordered from oldest to newest by the time
// they were put. Reading does not make an entry newer.
//
// With locking, Put and Delete take the writer lock and Get, Names and Values the reader
// lock for the whole operation, so any thread may call any method. Without locking the
// owner must serialise every call. V must be copyable: Get and Values hand out copies.
template <class V>
class LRU {
 public:
  // An empty cache of at most `size` entries. A size of 0 or less keeps nothing.
  LRU(int64_t size, bool locked) : size_(size), rwMutex_(locked) {
    if (size > 0) elements_.reserve(static_cast<size_t>(size) + 1);
  }
  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;

  // Stores `value` under `name` as the newest entry, replacing an entry of the same name.
  // When the cache then holds more than `size` entries the oldest is dropped.
  void Put(std::string name, V value) {
    std::unique_lock lock(rwMutex_);
    list_.push_back(LruElement{std::move(name), std::move(value)});
    auto node = std::prev(list_.end());
    // One look-up: a name not yet present (the usual case) is entered by it.
    auto [it, inserted] = elements_.emplace(std::string_view(node->name), node);
    if (!inserted) {
      // Replaces the entry: the key moves to a view of the new node's name before the old
      // node, whose name it viewed, goes.
      auto old = it->second;
      auto entry = elements_.extract(it);
      entry.key() = std::string_view(node->name);
      entry.mapped() = node;
      elements_.insert(std::move(entry));
      list_.erase(old);
    }
    if (static_cast<int64_t>(list_.size()) > size_) {
      elements_.erase(std::string_view(list_.front().name));
      list_.pop_front();
    }
  }

  // What PutUnless did.
  enum class Stored {
    kKept,             // the entry there was kept
    kReplaced,         // the entry's value was replaced
    kAdded,            // a new entry
    kAddedDropOldest,  // a new entry, and the oldest was dropped to make room
  };
  // Put, unless an entry of `name` is there and `keep(its value)` is true. A present
  // entry's value is replaced in place (its node becomes the newest); a new name costs a
  // second look-up, so this suits names that are mostly present.
  template <class Keep>
  Stored PutUnless(std::string_view name, V value, Keep keep) {
    std::unique_lock lock(rwMutex_);
    if (auto it = elements_.find(name); it != elements_.end()) {
      auto node = it->second;
      if (keep(std::as_const(node->data))) return Stored::kKept;
      node->data = std::move(value);
      list_.splice(list_.end(), list_, node);
      return Stored::kReplaced;
    }
    list_.push_back(LruElement{std::string(name), std::move(value)});
    auto node = std::prev(list_.end());
    elements_.emplace(std::string_view(node->name), node);
    if (static_cast<int64_t>(list_.size()) > size_) {
      elements_.erase(std::string_view(list_.front().name));
      list_.pop_front();
      return Stored::kAddedDropOldest;
    }
    return Stored::kAdded;
  }

  // A copy of the value under `name`, or nullopt when absent. Does not change the order.
  std::optional<V> Get(std::string_view name) const {
    std::shared_lock lock(rwMutex_);
    auto it = elements_.find(name);
    if (it == elements_.end()) return std::nullopt;
    return it->second->data;
  }

  // Removes the entry under `name`. It is not an error if there is none.
  void Delete(std::string_view name) {
    std::unique_lock lock(rwMutex_);
    auto it = elements_.find(name);
    if (it == elements_.end()) return;
    auto node = it->second;
    elements_.erase(it);
    list_.erase(node);
  }

  // Removes every entry whose name `drop(name)` is true; the count removed. One walk of the
  // entries, whatever their names.
  template <class Drop>
  size_t DeleteIf(Drop drop) {
    std::unique_lock lock(rwMutex_);
    size_t removed = 0;
    for (auto node = list_.begin(); node != list_.end();) {
      if (!drop(std::string_view(node->name))) {
        ++node;
        continue;
      }
      elements_.erase(std::string_view(node->name));
      node = list_.erase(node);
      ++removed;
    }
    return removed;
  }

  // The names of all entries, oldest first.
  std::vector<std::string> Names() const {
    std::shared_lock lock(rwMutex_);
    std::vector<std::string> out;
    out.reserve(list_.size());
    for (const auto& e : list_) out.push_back(e.name);
    return out;
  }

  // Copies of all values, oldest first.
  std::vector<V> Values() const {
    std::shared_lock lock(rwMutex_);
    std::vector<V> out;
    out.reserve(list_.size());
    for (const auto& e : list_) out.push_back(e.data);
    return out;
  }

  // Removes every entry.
  void Purge() {
    std::unique_lock lock(rwMutex_);
    elements_.clear();
    list_.clear();
  }

  // The number of entries.
  size_t Len() const {
    std::shared_lock lock(rwMutex_);
    return list_.size();
  }

 private:
  struct LruElement {
    std::string name;
    V data;
  };
  using List = std::list<LruElement>;

  const int64_t size_;
  mutable OptionalSharedMutex rwMutex_;
  // Guarded by rwMutex_ (or by the owner when unlocked): the entries from oldest to newest,
  // and each name's node in that list, keyed by a view of the name the node holds (a list
  // node never moves), so that an entry's name is stored once.
  List list_;
  std::unordered_map<std::string_view, typename List::iterator> elements_;
};

}  // namespace quor::lru
