#include "quorapp/client_backend/txmanager/channel_db_ops.h"

#include "quorapp/dbutil/dbutil.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {

dbutil::Conn& SqliteChannelDbOps::Pick(DbConn conn) {
  // Callers open the in-memory connection before they name it.
  return conn == DbConn::kMemory ? *memory_ : central_;
}

SqliteChannelDbOps::~SqliteChannelDbOps() {
  // The holders first. A held file's parsed schema keeps the full-text tables the in-memory
  // connection opened there (with statements of that connection) after it was detached;
  // closing the last holder hands them back to the in-memory connection, which finalizes
  // them when it closes. Closed the other way round, it could not close for them.
  held_.clear();
  memory_.reset();
}

Result<void> SqliteChannelDbOps::OpenMemory() {
  if (memory_) return Ok();
  QUOR_TRY_ASSIGN(memory_, dbutil::Conn::Open(":memory:", dbutil::Conn::Cache::kShared));
  return Ok();
}

void SqliteChannelDbOps::Hold(const std::string& file) {
  if (auto it = held_.find(file); it != held_.end()) {
    heldOrder_.splice(heldOrder_.begin(), heldOrder_, it->second.order);
    return;
  }
  auto conn = dbutil::Conn::Open(file, dbutil::Conn::Cache::kShared);
  if (!conn) {
    quorlog::Logf("warning: keeping %s open failed: %s", file.c_str(), conn.error().c_str());
    return;
  }
  heldOrder_.push_front(file);
  held_.emplace(file, Holder{std::move(*conn), heldOrder_.begin()});
  if (held_.size() > kHeldChannelFiles) {
    held_.erase(heldOrder_.back());
    heldOrder_.pop_back();
  }
}

Result<std::string> SqliteChannelDbOps::ChannelDbFile(const std::string& schema) {
  return dbutil::DatabaseFilePath(schema + ".sqlite");
}

Result<void> SqliteChannelDbOps::UpgradeChannelDb(const std::string& file) {
  return dbutil::UpgradeChannelDb(file);
}

Result<void> SqliteChannelDbOps::Attach(DbConn conn, const std::string& file,
                                        const std::string& schema) {
  // The schema name is checked by the caller to hold only letters, digits and "_": it
  // cannot be bound as a parameter.
  if (conn == DbConn::kMemory) Hold(file);
  QUOR_TRY(Pick(conn).Exec(Sprintf("attach $1 as %s", schema.c_str()), {dbutil::Text(file)}));
  return Ok();
}

Result<void> SqliteChannelDbOps::SetConnMode(DbConn conn, const std::string& schema) {
  return dbutil::SetConnMode(Pick(conn), schema);
}

Result<void> SqliteChannelDbOps::Detach(DbConn conn, const std::string& schema) {
  QUOR_TRY(Pick(conn).Exec("DETACH ?", {dbutil::Text(schema)}));
  return Ok();
}

}  // namespace quor::client_backend
