#pragma once

// Sets environment variables for one scope and puts the old values back at its end.
// Header-only; tests alone. Not thread-safe: the environment is the process's.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quor::testing {

class ScopedEnvironment {
 public:
  // Clears every variable of `cleared`, then sets each of `values`.
  ScopedEnvironment(std::initializer_list<const char*> cleared,
                    std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const char* name : cleared) Save(name), ::unsetenv(name);
    for (const auto& [name, value] : values) Save(name), ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Save(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The proxy variables that libcurl and our proxy settings read.
inline constexpr std::initializer_list<const char*> kProxyVariables = {
    "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
    "no_proxy",    "NO_PROXY",    "all_proxy",  "ALL_PROXY"};

}  // namespace quor::testing
