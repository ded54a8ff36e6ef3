#pragma once

// The build of this program as the messaging server sees it.

#include <string>
#include <string_view>

namespace quor::quorapphttp {

// The build number, also answered by the front end's "BuildNumber" call.
inline constexpr int kBuildNumber = 42;
inline constexpr std::string_view kBuildVersion = "1.4.0";
inline constexpr std::string_view kBuildCode = "300";
inline constexpr std::string_view kReleaseLine = "release";

// The "Build-Identifier" request header: "<number>::<version>::<code>::<release line>",
// "42::1.4.0::300::release".
std::string BuildIdentifier();

}  // namespace quor::quorapphttp
