// Fuzzes the full-text expression of a message search: whatever the text, each expression
// made from it runs on a channel database of the store's schema (in memory, a few messages
// in it) without an error; the engine never refuses one.

#include "quorapp/dbutil/sqlite.h"
#include "quorapp/fts/fts.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

quor::dbutil::Conn& Channel() {
  static std::unique_ptr<quor::dbutil::Conn> conn = [] {
    std::ifstream in(std::string(QUOR_SCHEMA_DIR) + "/per_local_account_and_channel.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    auto opened = quor::dbutil::Conn::Open(":memory:");
    if (!opened || !(*opened)->ExecScript(schema.str())) std::abort();
    int64_t t = 1;
    for (const char* text : {"hello world", "an e-mail", "a*b \"quoted\" c++", "naïve 東京"}) {
      if (!(*opened)->Exec("insert into vmessage (id, client_creation_time, category, "
                           "creation_time, text) values (?, ?, 1, ?, ?)",
                           {quor::dbutil::Blob(text), t, t, quor::dbutil::Text(text)}))
        std::abort();
      ++t;
    }
    return std::move(*opened);
  }();
  return *conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto queries = quor::fts::SearchQueries(text);
  for (const auto& [table, expression] : queries) {
    if (table != "fts_message") std::abort();
    auto rows = Channel().Query(
        "select rowid from fts_message where fts_message match ? order by rowid",
        {quor::dbutil::Text(expression)});
    quor::Result<bool> more = rows ? rows->Next() : quor::Result<bool>(quor::Fail(rows.error()));
    while (more && *more) more = rows->Next();
    if (!more) {
      std::fprintf(stderr, "expression %s refused: %s\n", expression.c_str(),
                   more.error().c_str());
      std::abort();
    }
  }
  return 0;
}
