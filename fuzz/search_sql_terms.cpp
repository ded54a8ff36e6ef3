// Fuzzes the full-text expression of the asynchronous search's channel statements: whatever
// the query text, queryTextForFts gives an expression the engine accepts (or none).

#include "fuzz/fts_channel.h"
#include "quorapp/search/query_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string expression = quor::search::queryTextForFts(text);
  if (!expression.empty()) quor::fuzzing::RunFtsOrAbort(expression);
  return 0;
}
