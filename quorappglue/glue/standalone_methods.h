#pragma once

// The two methods that need neither a session nor an account: "DetectLinkTag", a fetch
// and scan of a web page, and "EncodeKestivonCodeSymbols", the symbols of a verification
// code.

#include <string>

#include "quorappglue/glue/method_table.h"
#include "quorlib/util/bytes.h"

namespace quor::glue {

// "DetectLinkTag": {"Url": string}. Result: the JSON string of the href of the page's
// first messenger link, or the JSON literal null when the page has none. Errors are
// linktag::DetectLinkTag's. Blocks for up to a minute.
class DetectLinkTagArgs final : public runner {
 public:
  Result<void> DecodeFields(const nlohmann::json& params) override;
  Result<std::string> Run() override;

  std::string Url;
};

// "EncodeKestivonCodeSymbols": {"Data": array of byte numbers}. Result: the JSON array of
// the 76 symbols. Errors are kestivoncode::BytesToSymbols's ("Not enough bytes to encode"
// for fewer than 21 bytes, an absent Data included).
class EncodeKestivonCodeSymbolsArgs final : public runner {
 public:
  Result<void> DecodeFields(const nlohmann::json& params) override;
  Result<std::string> Run() override;

  Bytes Data;
};

// Adds this file's methods to the table.
void AddStandaloneMethods(MethodTable& table);

}  // namespace quor::glue
