#pragma once

// The database operations behind channel attachment: the few statements the attachment
// bookkeeping (AttachedDbs) runs on the store's two connections. The bookkeeping decides
// what to attach, upgrade and detach; an implementation of this interface does it.
// SqliteChannelDbOps does it on real connections; tests give a recording fake.

#include "quorapp/dbutil/sqlite.h"
#include "quorlib/quorerr/error.h"

#include <memory>
#include <string>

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

// The operations on the store's real connections. `central` must outlive this object; the
// in-memory connection is owned here and kept for the store's life once opened.
class SqliteChannelDbOps final : public ChannelDbOps {
 public:
  explicit SqliteChannelDbOps(dbutil::Conn& central) : central_(central) {}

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
  dbutil::Conn& central_;
  std::unique_ptr<dbutil::Conn> memory_;
};

}  // namespace quor::client_backend
