#pragma once

// The database operations behind channel attachment: the few statements the attachment
// bookkeeping (AttachedDbs) runs on the store's two connections. The bookkeeping decides
// what to attach, upgrade and detach; an implementation of this interface does it.
// SqliteChannelDbOps does it on real connections; tests give a recording fake.

#include "quorapp/dbutil/sqlite.h"
#include "quorlib/quorerr/error.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace quor::client_backend {

// The store's two connections.
enum class DbConn {
  kCentral,  // the pinned connection of the account database, where writes run
  kMemory,   // the in-memory connection on which reads of other channels run
};

class ChannelDbOps {
 public:
  virtual ~ChannelDbOps() = default;
  // Opens the in-memory connection (an empty private ":memory:" database on the plain
  // driver, autocommit). Called once, before any other use of DbConn::kMemory.
  virtual Result<void> OpenMemory() = 0;
  // The channel database file of a schema name: "<schema>.sqlite" in QuorLocalDatabaseDir.
  virtual Result<std::string> ChannelDbFile(const std::string& schema) = 0;
  // Brings the channel database `file` to the current channel schema, creating it when
  // missing, on a connection of its own.
  virtual Result<void> UpgradeChannelDb(const std::string& file) = 0;
  // "attach $1 as <schema>" with `file` bound as the parameter.
  virtual Result<void> Attach(DbConn conn, const std::string& file, const std::string& schema) = 0;
  // The journal and synchronous pragmas for the attached `schema`.
  virtual Result<void> SetConnMode(DbConn conn, const std::string& schema) = 0;
  // "DETACH ?" with `schema` bound as the parameter.
  virtual Result<void> Detach(DbConn conn, const std::string& schema) = 0;
  // The connection itself, on which handed-out reads and writes run; null for kMemory
  // until OpenMemory succeeded.
  virtual dbutil::Conn* Connection(DbConn conn) = 0;
};

// Channel database files kept open beside the in-memory connection (see SqliteChannelDbOps).
// Each costs a connection and up to three file descriptors (database, log, log index).
inline constexpr size_t kHeldChannelFiles = 128;

// The operations on the store's real connections. `central` must outlive this object; the
// in-memory connection is owned here and kept for the store's life once opened.
//
// Attaching a file parses its whole schema and starts with an empty page cache, and
// detaching throws both away; with 31 slots a search over more channels than that detaches
// every channel before it comes round again. So the in-memory connection uses SQLite's
// shared cache, and every channel file it attaches is also held open, on a connection of its
// own that runs no statement, for as long as it is among the kHeldChannelFiles most recently
// attached there: a later attach of that file shares the parsed schema and the cached pages
// instead of reading them again. The holders take no lock and open no transaction, so what
// the in-memory connection sees, and the attach rules of AttachedDbs, stay as they are. The
// central connection keeps a private cache.
class SqliteChannelDbOps final : public ChannelDbOps {
 public:
  explicit SqliteChannelDbOps(dbutil::Conn& central) : central_(central) {}
  ~SqliteChannelDbOps() override;

  Result<void> OpenMemory() override;
  Result<std::string> ChannelDbFile(const std::string& schema) override;
  Result<void> UpgradeChannelDb(const std::string& file) override;
  Result<void> Attach(DbConn conn, const std::string& file, const std::string& schema) override;
  Result<void> SetConnMode(DbConn conn, const std::string& schema) override;
  Result<void> Detach(DbConn conn, const std::string& schema) override;
  dbutil::Conn* Connection(DbConn conn) override {
    return conn == DbConn::kMemory ? memory_.get() : &central_;
  }

 private:
  dbutil::Conn& Pick(DbConn conn);
  // Holds `file` open (most recently used first), closing the least recently used holder
  // beyond kHeldChannelFiles. A holder that cannot be opened is logged and left out: the
  // attach works without it.
  void Hold(const std::string& file);

  dbutil::Conn& central_;
  std::unique_ptr<dbutil::Conn> memory_;
  std::list<std::string> heldOrder_;  // most recently attached first
  struct Holder {
    std::unique_ptr<dbutil::Conn> conn;
    std::list<std::string>::iterator order;
  };
  std::unordered_map<std::string, Holder> held_;
};

}  // namespace quor::client_backend
