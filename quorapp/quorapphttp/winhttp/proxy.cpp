// Proxy settings: automatic detection (not available here), the current user's settings
// (the environment), and the proxy option of a request.

#include "quorapp/quorapphttp/winhttp/internal.h"

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quor::winhttp {

using internal::Failed;

namespace {

// The entries of a proxy or bypass list: separated by ";", "," or blanks.
std::vector<std::string_view> ListEntries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of("; ,\t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The proxy variables of the environment, found in one pass over it rather than one pass
// per name; each is the value of the first definition of its name, as getenv gives, or
// null.
struct ProxyEnvironment {
  const char* https_lower = nullptr;
  const char* https_upper = nullptr;
  const char* http_lower = nullptr;
  const char* no_lower = nullptr;
  const char* no_upper = nullptr;

  ProxyEnvironment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const char* text = *entry;
      // Most names start with neither letter: one test each ("| 0x20" folds the case).
      const char first = static_cast<char>(text[0] | 0x20);
      if (first != 'h' && first != 'n') continue;
      switch (text[0]) {
        case 'h':
          Take(text, "https_proxy=", https_lower) || Take(text, "http_proxy=", http_lower);
          break;
        case 'H':
          Take(text, "HTTPS_PROXY=", https_upper);
          break;
        case 'n':
          Take(text, "no_proxy=", no_lower);
          break;
        case 'N':
          Take(text, "NO_PROXY=", no_upper);
          break;
        default:
          break;
      }
    }
  }

 private:
  // Takes the value of `entry` when it defines `name` (given with its "=") and no earlier
  // entry did. Compared byte by byte up to the first difference, which for other names
  // (HOME, HOSTNAME, ...) comes within a byte or two: cheaper than a call of strncmp. The
  // entry's NUL differs from every byte of `name`, so no byte past it is read.
  static bool Take(const char* entry, std::string_view name, const char*& value) {
    if (value != nullptr) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (entry[i] != name[i]) return false;
    }
    value = entry + name.size();
    return true;
  }
};

// The first of `values` that is set and not empty.
const char* FirstSet(std::initializer_list<const char*> values) {
  for (const char* value : values) {
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

bool IsSchemeName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

namespace internal {

bool ChooseProxy(const ProxyInfo& info, bool secure, ProxyChoice& out) {
  out = ProxyChoice{};
  if (info.access_type == kAccessTypeNoProxy || info.access_type == kAccessTypeDefaultProxy)
    return true;
  if (info.access_type != kAccessTypeNamedProxy || info.proxy == nullptr) return false;
  const std::string_view scheme = secure ? "https" : "http";
  std::string_view generic;
  for (std::string_view entry : ListEntries(info.proxy)) {
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && IsSchemeName(entry.substr(0, eq))) {
      if (entry.substr(0, eq) == scheme && out.proxy.empty()) out.proxy = entry.substr(eq + 1);
    } else if (generic.empty()) {
      generic = entry;
    }
  }
  if (out.proxy.empty()) out.proxy = generic;
  if (info.proxy_bypass != nullptr) {
    for (std::string_view entry : ListEntries(info.proxy_bypass)) {
      // Local names without a dot have no counterpart in curl's list.
      if (entry == "<local>") continue;
      if (entry.starts_with("*.")) entry.remove_prefix(1);
      if (!out.no_proxy.empty()) out.no_proxy += ',';
      out.no_proxy += entry;
    }
  }
  return true;
}

}  // namespace internal

bool WinHttpGetProxyForUrl(HInternet session, const char* url, const AutoproxyOptions* options,
                           ProxyInfo* info) {
  if (!internal::FindAs<internal::Session>(session, internal::Object::Kind::kSession)) return false;
  if (url == nullptr || options == nullptr || info == nullptr)
    return Failed(kErrorInvalidParameter);
  const std::string_view address(url);
  if (!address.starts_with("http://") && !address.starts_with("https://"))
    return Failed(kErrorUnrecognizedScheme);
  if (options->flags & kAutoProxyAutoDetect) return Failed(kErrorAutodetectionFailed);
  if (options->flags & kAutoProxyConfigUrl) return Failed(kErrorUnableToDownloadScript);
  return Failed(kErrorInvalidParameter);
}

bool WinHttpGetIEProxyConfigForCurrentUser(CurrentUserIeProxyConfig* config) {
  if (config == nullptr) return Failed(kErrorInvalidParameter);
  // Upper-case HTTP_PROXY is not read: under CGI it can be set by a request's "Proxy" header.
  const ProxyEnvironment env;
  const char* https_proxy = FirstSet({env.https_lower, env.https_upper});
  const char* http_proxy = FirstSet({env.http_lower});
  const char* no_proxy = FirstSet({env.no_lower, env.no_upper});
  if (https_proxy == nullptr && http_proxy == nullptr) return Failed(kErrorFileNotFound);
  std::string proxy;
  if (https_proxy != nullptr) proxy += std::string("https=") + https_proxy;
  if (http_proxy != nullptr) proxy += std::string(proxy.empty() ? "" : ";") + "http=" + http_proxy;
  *config = CurrentUserIeProxyConfig{};
  config->proxy = internal::GlobalText(proxy);
  if (no_proxy != nullptr) {
    std::string bypass;
    for (std::string_view entry : ListEntries(no_proxy)) {
      if (!bypass.empty()) bypass += ';';
      bypass += entry;
    }
    config->proxy_bypass = internal::GlobalText(bypass);
  }
  return true;
}

}  // namespace quor::winhttp
