// Fuzzes the full-text expression of a message search: whatever the text, each expression
// made from it runs on a channel database of the store's schema (in memory, a few messages
// in it) without an error; the engine never refuses one.

#include "fuzz/fts_channel.h"
#include "quorapp/fts/fts.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto queries = quor::fts::SearchQueries(text);
  for (const auto& [table, expression] : queries) {
    if (table != "fts_message") std::abort();
    quor::fuzzing::RunFtsOrAbort(expression);
  }
  return 0;
}
