#pragma once

// The build of this program as the messaging server sees it.

#include <string>

namespace quor::quorapphttp {

// The "Build-Identifier" request header: "<number>::<version>::<code>::<release line>" of
// the build (quorlib/types/build.h), "42::1.4.0::300::release".
std::string BuildIdentifier();

}  // namespace quor::quorapphttp
