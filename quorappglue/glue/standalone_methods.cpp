/*
 * Hands the one decoded argument of each session-free method to linktag or kestivoncode, passes
 * their errors on unchanged, and registers both methods in the table.
 */
#include "quorappglue/glue/standalone_methods.h"

#include "quorappglue/kestivoncode/kestivoncode.h"
#include "quorappglue/linktag/detect.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

Result<nlohmann::json> DetectLinkTagArgs::Run(CallContext&) {
  QUOR_TRY_ASSIGN(auto href, linktag::DetectLinkTag(Url));
  // A page without a link is a success with null, not an error.
  if (!href) return nullptr;
  return nlohmann::json(*href);
}

Result<nlohmann::json> EncodeKestivonCodeSymbolsArgs::Run(CallContext&) {
  QUOR_TRY_ASSIGN(auto symbols, kestivoncode::BytesToSymbols(Data.bytes));
  return nlohmann::json(symbols);
}

void AddStandaloneMethods(MethodTable& table) {
  table.Add<DetectLinkTagArgs>("DetectLinkTag");
  table.Add<EncodeKestivonCodeSymbolsArgs>("EncodeKestivonCodeSymbols");
}

}  // namespace quor::glue
