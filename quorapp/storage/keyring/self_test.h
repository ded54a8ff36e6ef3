#pragma once

// The start-up self-test of the credential store, and the process-wide flag it decides.
//
// The test writes the credential "SecretStorage::backend-test" with the value
// "test-value" (never removed) and reads it back. The credential store is used for level-2
// secrets only when this succeeds, and the answer holds for the life of the process. A
// secret service that does not answer (a locked keyring waiting for the user, a service
// that hangs) counts as a failure once the test's time bound has passed.

#include "keyring/keyring.h"

#include <chrono>
#include <memory>

namespace quor::storage::keyringstorage {

// The time bound of the whole self-test.
inline constexpr std::chrono::milliseconds kSelfTestTimeout{5000};

// Runs the self-test against `provider`, waiting at most `timeout` in all; true when it
// passed. Logs, on failure, one of "error: Couldn't set test value, keyring backend is
// invalid", "error: Couldn't get test value, keyring backend is invalid", "error: Got wrong
// test value, keyring backend is invalid" or, when the provider threw, "error: keyring.Get
// panicked: %s", followed by a debug line with the cause. Never throws and never ends the
// process. Does not touch the process-wide flag.
bool RunSelfTest(std::shared_ptr<keyring::Provider> provider, std::chrono::milliseconds timeout);

// Runs the self-test against the platform's credential store with kSelfTestTimeout the
// first time it is called in the process and sets KeyringBackendValid from its answer;
// later calls return at once. Called at start-up, and by every maker of a best-possible
// storage, so the flag is decided before the first such storage exists. Safe from any
// thread (callers wait for the first run).
void InitBackend();

// The process-wide flag: true only after InitBackend's self-test passed.
bool KeyringBackendValid();

}  // namespace quor::storage::keyringstorage
