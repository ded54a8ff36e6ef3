#pragma once

// AttachedDbs: which channel databases are attached to the store's two connections, and
// the rules by which they are attached on demand and detached when a connection is full.
//
// Each channel's messages live in a channel database of their own, visible under its
// channel schema name once attached to a connection. Writes (and reads of those channels)
// run on the central connection, to which a write's setup attaches the channels it names;
// reads of other channels run on the in-memory connection, which attaches them when first
// read. Each connection holds at most 31 channel databases; when full, the least recently
// used one that is not in use is detached. A channel database is upgraded to the current
// channel schema once per run, at its first attach to either connection, and is never
// attached to both connections at once.
//
// Every operation runs on the transaction manager's task: the central connection is changed
// only by a write's setup (after the previous COMMIT, before the next BEGIN, no read open),
// the in-memory connection only while the manager serves or closes a read. No lock.

#include "quorapp/client_backend/txmanager/channel_db_ops.h"
#include "quorapp/client_backend/txmanager/lru_db.h"
#include "quorlib/quorerr/error.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quor::client_backend {

// Channel databases attached to one connection at most (SQLite allows 32 attached
// databases besides the main one in our build; one slot is kept free).
inline constexpr size_t kMaxAttachedChannelDbs = 31;
// Channel schemas one write may name. A write that named more could never start, since its
// own channels could not all be attached at once; the container storer keeps to this limit.
inline constexpr size_t kMaxChannelDbsPerWrite = kMaxAttachedChannelDbs;

// The answer to a read of a channel on the in-memory connection.
enum class MemoryRead {
  kReady,  // attached, the read may run on the in-memory connection
  kWait,   // no free slot: every attached channel has an open read; retry after a close
};

// True when `name` may be written into an SQL statement as a schema name: non-empty,
// letters, digits and "_" only.
bool IsValidSchemaName(const std::string& name);

class AttachedDbs {
 public:
  // `ops` must outlive this object.
  explicit AttachedDbs(ChannelDbOps& ops) : ops_(ops) {}
  AttachedDbs(const AttachedDbs&) = delete;
  AttachedDbs& operator=(const AttachedDbs&) = delete;

  // The body of a write's setup: makes every schema of `names` visible on the central
  // connection, in order, detaching it from the in-memory connection first and detaching
  // the least recently used schema not named by this write when the connection is full.
  // The first failure is the result; the schemas attached so far stay attached. More than
  // kMaxChannelDbsPerWrite names is a programming error that ends the process.
  Result<void> attachChannelDbs(const std::vector<std::string>& names);

  // Detaches the least recently used schema of the central connection that is not in
  // `in_use`. "All are in used" when every attached schema is in use.
  Result<void> detachLeastUsed(const std::set<std::string>& in_use);

  // Upgrades (first time in this run) and attaches the channel database of `name` to
  // `conn`, then sets its journal and synchronous modes. Does not record the attachment.
  Result<void> attachChannelDb(DbConn conn, const std::string& name);

  // A read of channel `name`, which is not attached centrally, on the in-memory connection:
  // opens that connection on first need, attaches the channel (detaching the least recently
  // used channel without open reads when full) and counts the read. kWait when no slot can
  // be freed; the count is then unchanged, as it is on failure.
  Result<MemoryRead> memoryConnectedReadTx(const std::string& name);

  // Detaches `name` from the in-memory connection when it is attached there.
  Result<void> detachMemoryDb(const std::string& name);

  // The close of a read of `name` that ran on the in-memory connection. A read that was not
  // counted is logged and reported as "Attached db wasn't counted!".
  Result<void> closeMemoryRead(const std::string& name);

  bool attachedCentrally(const std::string& name) const {
    return attachedCentralDb_.contains(name);
  }
  bool attachedInMemory(const std::string& name) const { return attachedMemoryDb_.contains(name); }
  size_t attachedCount() const { return attachedCentralDb_.size(); }
  size_t attachedMemoryCount() const { return attachedMemoryDb_.size(); }
  bool schemaLoaded(const std::string& name) const { return schemaLoaded_.contains(name); }
  // Open reads of `name` on the in-memory connection.
  int memoryReads(const std::string& name) const;

 private:
  // Detaches one schema from a connection (logs "Detaching <name>").
  Result<void> detachChannelDb(DbConn conn, const std::string& name);
  // The least recently used schema of `order` that is in `attached` and not in `in_use`.
  static Result<std::string> leastUsedAttached(const LruDb& order,
                                               const std::set<std::string>& attached,
                                               std::set<std::string> in_use);

  ChannelDbOps& ops_;
  bool memoryOpen_ = false;
  std::set<std::string> attachedCentralDb_;
  std::set<std::string> attachedMemoryDb_;
  std::set<std::string> schemaLoaded_;
  LruDb centralOrder_;
  LruDb memoryOrder_;
  std::map<std::string, int> memoryReads_;  // an entry exists only while above 0
};

}  // namespace quor::client_backend
