/*
 * Decides whether the credential store is usable by writing a fixed value and reading it back, and
 * keeps the verdict in one process-wide flag. Both provider calls share a deadline and have their
 * exceptions turned into errors, so a throw, a provider error and a timeout all arrive as a failed
 * Result. Until InitBackend has run, the flag reads false.
 */
#include "quorapp/storage/keyring/self_test.h"

#include "quorapp/storage/keyring/keyring_storage.h"
#include "quorlib/quorlog/log.h"
#include "wincred/bounded_call.h"

#include <atomic>
#include <exception>
#include <mutex>

namespace quor::storage::keyringstorage {

namespace {

constexpr std::string_view kTestUser = "backend-test";
constexpr std::string_view kTestValue = "test-value";

// The provider threw instead of answering.
const Error ErrPanicked = Error::New("keyring provider threw");

std::atomic<bool> keyringBackendValid{false};  // written once, by InitBackend

// Wraps the provider call inside the bounded callable, so no exception leaves it; ErrPanicked
// marks the error for LogFailure.
template <class T, class F>
Result<T> Guarded(F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(ErrPanicked.WithText(e.what()));
  } catch (...) {
    return Fail(ErrPanicked.WithText("unknown exception"));
  }
}

// Logs the failure of one step: the step's line, or the panic line when the provider threw.
void LogFailure(const char* line, const Error& err) {
  if (err.Is(ErrPanicked)) {
    quorlog::Logf("error: keyring.Get panicked: %s", err.c_str());
  } else {
    quorlog::Log(line);
  }
  quorlog::Logf("debug: keyring self-test: %s", err.c_str());
}

// Time left of the one bound, never negative: with 5000 ms and a write that took 1200 ms, the read
// gets 3800 ms.
std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

bool RunSelfTest(std::shared_ptr<keyring::Provider> provider, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // The lambda holds its own copy of the shared pointer, so the provider lives at least as long as
  // the callable.
  Result<void> set = wincred::RunBounded<void>(
      [provider]() {
        return Guarded<void>([&] { return provider->Set(SECTION, kTestUser, kTestValue); });
      },
      Remaining(deadline), nullptr, "keyring self-test: set");
  if (!set) {
    LogFailure("error: Couldn't set test value, keyring backend is invalid", set.error());
    return false;
  }

  Result<util::SecretBytes> got = wincred::RunBounded<util::SecretBytes>(
      [provider]() {
        return Guarded<util::SecretBytes>([&] { return provider->Get(SECTION, kTestUser); });
      },
      Remaining(deadline), nullptr, "keyring self-test: get");
  if (!got) {
    LogFailure("error: Couldn't get test value, keyring backend is invalid", got.error());
    return false;
  }
  if (got->view() != kTestValue) {
    quorlog::Log("error: Got wrong test value, keyring backend is invalid");
    return false;
  }
  return true;
}

void InitBackend() {
  static std::once_flag once;
  // A failed test returns false rather than throwing, so it uses up the once_flag too and is not
  // repeated.
  std::call_once(once, [] {
    keyringBackendValid.store(RunSelfTest(keyring::PlatformProvider(), kSelfTestTimeout));
  });
}

bool KeyringBackendValid() { return keyringBackendValid.load(); }

}  // namespace quor::storage::keyringstorage
