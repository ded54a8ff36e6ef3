#pragma once

// What the endpoint's tests share: the front end's token and made-up ids.

#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

#include <string>
#include <string_view>

namespace quor::glue::testfixture {

constexpr std::string_view kToken = "gDhqU8qIbb53tnGHhi2/oqsXSqlK9iVP";

inline Bytes Id(char c) { return Bytes(32, c); }
inline std::string Text(char c) { return util::UserStrFromID(Id(c)); }
inline std::string Hex(char c) { return util::HexLower(Id(c)); }

}  // namespace quor::glue::testfixture
