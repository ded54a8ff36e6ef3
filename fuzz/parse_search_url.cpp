// Fuzzes the parser of search addresses: any text gives either a configuration or a
// search error with one of the parser's own texts, never anything else.

#include "quorapp/search/address.h"
#include "quorapp/search/search_error.h"
#include "quorlib/quorlog/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

class DiscardSink : public quor::quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Matched as whole texts, so a parser message that is reworded or added must be changed here too,
// or the target aborts.
const std::set<std::string, std::less<>> kErrors = {
    "URL not parsable",
    "not a kestivon url",
    "not a search url",
    "Can't parse channel value",
    "Can't parse org value",
    "Can't parse priority_channel value",
    "Can't parse priority_org value",
    "Can't parse date_from",
    "Can't parse date_to",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser runs once per process, so the sink is in place before the first parse and
  // is not set again for each input.
  static const bool quiet = [] {
    quor::quorlog::SetSink(std::make_shared<DiscardSink>());
    return true;
  }();
  (void)quiet;
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  auto config = quor::search::parseSearchUrl(address);
  if (!config) {
    Check(kErrors.contains(config.error().Text()));
    Check(quor::search::IsSearchError(config.error()));
    return 0;
  }
  // The two filters exclude each other; having neither is fine.
  Check(!(config->noRead && config->noUnread));
  // An implication: mentionsOnly may be set only when resultsMessages is set as well.
  Check(!config->mentionsOnly || config->resultsMessages);
  for (const auto* id :
       {&config->channel, &config->org, &config->priorityChannel, &config->priorityOrg}) {
    // An id read out of the address cannot be longer than the address itself. An empty id passes.
    Check(id->size() <= address.size());
  }
  if (config->fileTypes) {
    // Checks the range only, so it relies on kImage and kZip being the lowest and highest type
    // values.
    for (auto t : *config->fileTypes) Check(t >= quor::search::kImage && t <= quor::search::kZip);
  }
  return 0;
}
