#pragma once

// What the tests of the secret storages share: an in-memory credential store (a map from
// "<service>::<user>" to the secret, with switches that make its calls fail, throw, hang or
// answer wrongly) and a capture of the process log. Header-only and used by tests alone.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "keyring/keyring.h"
#include "quorlib/quorlog/log.h"
#include "testing/log_capture.h"
#include "wincred/credential.h"

namespace quor::storage::keyringstorage::testing {

class MemoryProvider final : public keyring::Provider {
 public:
  // kWrongValue: Get answers "wrong-value" whatever is stored.
  enum class Mode { kWorks, kFails, kThrows, kHangs, kWrongValue };

  Result<util::SecretBytes> Get(std::string_view service, std::string_view user) override {
    QUOR_TRY(Enter(get_mode_));
    if (get_mode_ == Mode::kWrongValue) return util::SecretBytes(BytesView("wrong-value"));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(keyring::TargetName(service, user));
    if (it == entries_.end()) return Fail(wincred::ErrElementNotFound);
    return util::SecretBytes(BytesView(it->second));
  }
  Result<void> Set(std::string_view service, std::string_view user, BytesView secret) override {
    QUOR_TRY(Enter(set_mode_));
    std::lock_guard<std::mutex> lock(mu_);
    entries_[keyring::TargetName(service, user)] = std::string(secret);
    return Ok();
  }

  // What Get and Set do from now on.
  void SetGetMode(Mode m) { get_mode_ = m; }
  void SetSetMode(Mode m) { set_mode_ = m; }
  // Ends every hanging call (they then fail).
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Direct access to the entries, bypassing the modes.
  void Put(const std::string& target, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[target] = secret;
  }
  std::optional<std::string> Entry(const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // The error of a call in mode kFails.
  const Error failure = Error::New("credential store unavailable");

 private:
  Result<void> Enter(Mode m) {
    switch (m) {
      case Mode::kWorks:
      case Mode::kWrongValue:
        return Ok();
      case Mode::kFails:
        return Fail(failure);
      case Mode::kThrows:
        throw std::runtime_error("provider blew up");
      case Mode::kHangs: {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return released_; });
        return Fail("released");
      }
    }
    return Ok();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;                         // guarded by mu_
  std::map<std::string, std::string> entries_;    // guarded by mu_
  std::atomic<Mode> get_mode_{Mode::kWorks};
  std::atomic<Mode> set_mode_{Mode::kWorks};
};

// Collects the process log's lines (without date prefix and line end) while installed.
class LogCapture final : public quor::testing::CaptureSink {
 public:
  LogCapture() : CaptureSink(Form::kBody) {}
  // Directs the process log to a fresh capture; the caller restores it with SetSink(nullptr).
  static std::shared_ptr<LogCapture> Install() {
    auto sink = std::make_shared<LogCapture>();
    quorlog::SetSink(sink);
    return sink;
  }
  // How many lines begin with `prefix` (unlike CaptureSink::Count, which matches anywhere).
  int Count(std::string_view prefix) {
    int n = 0;
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

}  // namespace quor::storage::keyringstorage::testing
