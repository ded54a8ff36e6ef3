#pragma once

// The process-wide configuration registry: key text to value text. The front end's
// "Config" call writes it; everything else only reads. Safe to use from any thread: a
// reader/writer lock guards the map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::config {

// Stores a value under `key`. When `env_var` is non-empty and that environment variable
// is set to a non-empty text, its text is stored; otherwise `default_value`. A later Set
// of the same key replaces the value.
void Set(std::string_view key, std::string_view env_var, std::string_view default_value);

// Stores `value` under `key`, taking the text over (no environment variable is looked at):
// a large value is not copied.
void SetValue(std::string_view key, std::string value);

// The value of an optional key.
std::optional<std::string> Get(std::string_view key);

// The value of a required key (the empty text when set empty). An absent key logs
// "MustGet(%s) failed" and ends the process with exit status 1.
std::string MustGet(std::string_view key);

// A number that changes with every change of the registry (Set, ResetForTest). A reader
// that keeps values it read may go on using them while the number it read before them is
// unchanged: a Set that returned before a call of Generation changes what it returns.
uint64_t Generation();

// Removes every key. For tests only.
void ResetForTest();

}  // namespace quor::config
