#include "quorlib/config/config.h"

#include "quorlib/quorlog/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace quor::config {
namespace {

// The registry. `mu` guards `values`: "Config" may write while other threads read.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> values;
  // Raised under the writer's lock after every change of `values`.
  std::atomic<uint64_t> generation{0};
};

Registry& configMap() {
  static Registry registry;
  return registry;
}

}  // namespace

void Set(std::string_view key, std::string_view env_var, std::string_view default_value) {
  std::string value(default_value);
  if (!env_var.empty()) {
    const char* from_env = std::getenv(std::string(env_var).c_str());
    if (from_env != nullptr && from_env[0] != '\0') value = from_env;
  }
  Registry& r = configMap();
  std::unique_lock lock(r.mu);
  r.values.insert_or_assign(std::string(key), std::move(value));
  r.generation.fetch_add(1, std::memory_order_release);
}

void SetValue(std::string_view key, std::string value) {
  Registry& r = configMap();
  std::unique_lock lock(r.mu);
  r.values.insert_or_assign(std::string(key), std::move(value));
  r.generation.fetch_add(1, std::memory_order_release);
}

std::optional<std::string> Get(std::string_view key) {
  Registry& r = configMap();
  std::shared_lock lock(r.mu);
  auto it = r.values.find(key);
  if (it == r.values.end()) return std::nullopt;
  return it->second;
}

std::string MustGet(std::string_view key) {
  if (auto value = Get(key)) return std::move(*value);
  std::string name(key);
  quorlog::Logf("MustGet(%s) failed", name.c_str());
  // End as the critical logger does: the log is flushed and closed, no destructors run
  // while other threads may still be working.
  quorlog::CloseSink();
  std::fflush(nullptr);
  _exit(1);
}

void ResetForTest() {
  Registry& r = configMap();
  std::unique_lock lock(r.mu);
  r.values.clear();
  r.generation.fetch_add(1, std::memory_order_release);
}

uint64_t Generation() { return configMap().generation.load(std::memory_order_acquire); }

}  // namespace quor::config
