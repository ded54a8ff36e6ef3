#pragma once

// FakeTransporterSession: the session side of a transporter for unit tests of the transfer
// workers. It holds a fixed token (a live token of the loopback server, so that the
// workers' own requests pass its session checks) and plays scripted trouble: the session
// wait reporting an error, failed authentications, and reads that find no token. Tests only.

#include "quorapp/quorapphttp/transport/transporter.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace quor::testing {

class FakeTransporterSession final : public transport::TransporterSession {
 public:
  explicit FakeTransporterSession(Bytes token) : token_(std::move(token)) {}

  // ---- script; each applies to the next call(s) of its operation ----
  // The next WaitForSession hands `err` (as a session start that gave up).
  void FailNextWait(Error err);
  // The next `times` Authenticate calls fail with `err`.
  void FailAuthenticate(Error err, int times = 1);
  // The next `times` GetSessionToken calls find no session.
  void NoToken(int times = 1);
  // Replaces the token.
  void SetToken(Bytes token);

  // Calls so far.
  int Waits() const { return waits_.load(); }
  int Authentications() const { return authentications_.load(); }

  void AssumeAuthenticated() override {}
  Result<void> Authenticate(std::stop_token halt, std::stop_token pause) override;
  std::optional<util::SecretBytes> GetSessionToken() override;
  Result<void> SetSessionToken(std::string_view text) override;
  transport::SessionWaitChan WaitForSession() override;

 private:
  mutable std::mutex mu_;  // guards the script and the token
  Bytes token_;
  std::deque<Error> wait_errors_;
  std::deque<Error> auth_errors_;
  int no_token_ = 0;
  std::atomic<int> waits_{0};
  std::atomic<int> authentications_{0};
};

}  // namespace quor::testing
