#pragma once

// The two methods that need neither a session nor an account: "DetectLinkTag", a fetch
// and scan of a web page, and "EncodeKestivonCodeSymbols", the symbols of a verification
// code.

#include "quorappglue/glue/method_table.h"

#include <array>
#include <string>

namespace quor::glue {

// "DetectLinkTag": {"Url": string}. Result: the JSON string of the href of the page's
// first messenger link, or the JSON literal null when the page has none. Errors are
// linktag::DetectLinkTag's. Blocks for up to a minute.
struct DetectLinkTagArgs {
  std::string Url;

  static auto Fields() { return std::array{Field<&DetectLinkTagArgs::Url>("Url")}; }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "EncodeKestivonCodeSymbols": {"Data": array of byte numbers}. Result: the JSON array of
// the 76 symbols. Errors are kestivoncode::BytesToSymbols's ("Not enough bytes to encode"
// for fewer than 21 bytes, an absent Data included).
struct EncodeKestivonCodeSymbolsArgs {
  ByteList Data;

  static auto Fields() { return std::array{Field<&EncodeKestivonCodeSymbolsArgs::Data>("Data")}; }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddStandaloneMethods(MethodTable& table);

}  // namespace quor::glue
