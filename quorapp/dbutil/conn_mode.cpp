#include "quorapp/dbutil/dbutil.h"

#include <cstdlib>
#include <string>

namespace quor::dbutil {

std::string ReplaceSchemaPlaceholder(std::string_view sql, std::string_view prefix) {
  std::string out;
  out.reserve(sql.size());
  size_t pos = 0;
  while (true) {
    size_t hit = sql.find(kSchemaPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(sql.substr(pos, hit - pos)).append(prefix);
    // The search goes on behind the placeholder in the original text, so an inserted prefix is
    // never expanded itself.
    pos = hit + kSchemaPlaceholder.size();
  }
  out.append(sql.substr(pos));
  return out;
}

Result<void> SetConnMode(QueryExecuter& runner, std::string_view schema_name) {
  std::string prefix = schema_name.empty() ? std::string() : std::string(schema_name) + ".";
  const char* skip = std::getenv("QUORAPP_SKIP_FSYNC");
  bool skip_fsync = skip != nullptr && std::string_view(skip) == "1";
  static constexpr std::string_view kSkipping[] = {
      "PRAGMA /*{{.Schema}}*/synchronous = off",
      "PRAGMA /*{{.Schema}}*/journal_mode = off",
  };
  static constexpr std::string_view kDurable[] = {
      "PRAGMA /*{{.Schema}}*/journal_mode = wal",
      "PRAGMA /*{{.Schema}}*/synchronous = extra",
  };
  // Both arrays need the same length, or the conditional expression has no common type.
  for (std::string_view pragma : skip_fsync ? kSkipping : kDurable) {
    QUOR_TRY(runner.Exec(ReplaceSchemaPlaceholder(pragma, prefix)));
  }
  return Ok();
}

Result<std::unique_ptr<Conn>> OpenQuorConnection(const std::string& path) {
  QUOR_TRY_ASSIGN(std::unique_ptr<Conn> conn, Conn::Open(path));
  // SQLite keeps this setting per connection, so every open must repeat it.
  QUOR_TRY(conn->Exec("PRAGMA foreign_keys = ON"));
  QUOR_TRY(SetConnMode(*conn, ""));
  return conn;
}

}  // namespace quor::dbutil
