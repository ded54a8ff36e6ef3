#pragma once

// A channel database of the store's schema in memory, with a few messages, on which the
// full-text fuzz targets run their expressions; and the run itself. Made once per process.

#include "quorapp/dbutil/sqlite.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace quor::fuzzing {

inline dbutil::Conn& FtsChannel() {
  static std::unique_ptr<dbutil::Conn> conn = [] {
    std::ifstream in(std::string(QUOR_SCHEMA_DIR) + "/per_local_account_and_channel.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    auto opened = dbutil::Conn::Open(":memory:");
    if (!opened || !(*opened)->ExecScript(schema.str())) std::abort();
    int64_t t = 1;
    for (const char* text : {"hello world", "an e-mail", "a*b \"quoted\" c++", "naïve 東京"}) {
      if (!(*opened)->Exec("insert into vmessage (id, client_creation_time, category, "
                           "creation_time, text) values (?, ?, 1, ?, ?)",
                           {dbutil::Blob(text), t, t, dbutil::Text(text)}))
        std::abort();
      ++t;
    }
    return std::move(*opened);
  }();
  return *conn;
}

// Runs `expression` as the full-text match of the channel's fts_message to the end of its
// rows; ends the process when the engine refuses it.
inline void RunFtsOrAbort(const std::string& expression) {
  auto rows =
      FtsChannel().Query("select rowid from fts_message where fts_message match ? order by rowid",
                         {dbutil::Text(expression)});
  Result<bool> more = rows ? rows->Next() : Result<bool>(Fail(rows.error()));
  while (more && *more) more = rows->Next();
  if (!more) {
    std::fprintf(stderr, "expression %s refused: %s\n", expression.c_str(), more.error().c_str());
    std::abort();
  }
}

}  // namespace quor::fuzzing
