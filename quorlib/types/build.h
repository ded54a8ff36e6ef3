#pragma once

// The build of this program: what the messaging server is told with every request (the
// "Build-Identifier" header) and what the front end's "BuildNumber" call answers.

#include <string_view>

namespace quor::types {

inline constexpr int kBuildNumber = 42;
inline constexpr std::string_view kBuildVersion = "1.4.0";
inline constexpr std::string_view kBuildCode = "300";
inline constexpr std::string_view kReleaseLine = "release";

}  // namespace quor::types
