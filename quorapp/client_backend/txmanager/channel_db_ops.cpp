#include "quorapp/client_backend/txmanager/channel_db_ops.h"

#include "quorapp/dbutil/dbutil.h"

namespace quor::client_backend {

dbutil::Conn& SqliteChannelDbOps::Pick(DbConn conn) {
  // Callers open the in-memory connection before they name it.
  return conn == DbConn::kMemory ? *memory_ : central_;
}

Result<void> SqliteChannelDbOps::OpenMemory() {
  if (memory_) return Ok();
  QUOR_TRY_ASSIGN(memory_, dbutil::Conn::Open(":memory:"));
  return Ok();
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
