#pragma once

// Paths of the messaging server's HTTP API: relative, no leading or trailing "/".

#include <string_view>

namespace quor::util {

inline constexpr std::string_view APIBase = "quor/api/1.0";
// Actions without an account session.
inline constexpr std::string_view APIActionPath = "quor/api/1.0/action";
// Actions of an authenticated account.
inline constexpr std::string_view APIAccountActionPath = "quor/api/1.0/action/account";
// Attachment bodies.
inline constexpr std::string_view APIFilesPath = "quor/api/1.0/files";
// Defined for completeness; no request uses it.
inline constexpr std::string_view APIIntegrationsPath = "quor/api/1.0/integrations";

}  // namespace quor::util
