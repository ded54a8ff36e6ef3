/*
 * Plays back scripted session trouble: the setters queue errors or count missing tokens under mu_,
 * and each matching call uses up one entry. Once the script runs out, calls succeed with the held
 * token.
 */
#include "testing/transfer/fake_session.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/util/idtext.h"

namespace quor::testing {

void FakeTransporterSession::FailNextWait(Error err) {
  std::lock_guard lock(mu_);
  wait_errors_.push_back(std::move(err));
}

void FakeTransporterSession::FailAuthenticate(Error err, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) auth_errors_.push_back(err);
}

void FakeTransporterSession::NoToken(int times) {
  std::lock_guard lock(mu_);
  no_token_ += times;
}

void FakeTransporterSession::SetToken(Bytes token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// A halted call is counted but leaves the queued errors for later calls. The second stop token is
// ignored.
Result<void> FakeTransporterSession::Authenticate(std::stop_token halt, std::stop_token) {
  ++authentications_;
  if (halt.stop_requested()) return Fail(quorapperr::Halting);
  std::lock_guard lock(mu_);
  if (auth_errors_.empty()) return Ok();
  Error err = auth_errors_.front();
  auth_errors_.pop_front();
  return Fail(std::move(err));
}

std::optional<util::SecretBytes> FakeTransporterSession::GetSessionToken() {
  std::lock_guard lock(mu_);
  if (no_token_ > 0) {
    --no_token_;
    return std::nullopt;
  }
  return util::SecretBytes(token_);
}

Result<void> FakeTransporterSession::SetSessionToken(std::string_view text) {
  QUOR_TRY_ASSIGN(Bytes token, util::FromBase64Std(text));
  SetToken(std::move(token));
  return Ok();
}

transport::SessionWaitChan FakeTransporterSession::WaitForSession() {
  ++waits_;
  // Room for one element lets the error be queued before anyone receives. The channel is closed
  // either way, so without a scripted error the caller gets it closed and empty.
  auto chan = std::make_shared<Channel<Error>>(1);
  std::lock_guard lock(mu_);
  if (!wait_errors_.empty()) {
    (void)chan->TrySend(wait_errors_.front());
    wait_errors_.pop_front();
  }
  chan->Close();
  return chan;
}

}  // namespace quor::testing
