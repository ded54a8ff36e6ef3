#pragma once

// The server session of one application object: the session loop that opens a session
// with a growing wait between attempts, the device authentication of a session, its reset
// when the server forgets it, and its end when the object stops.
//
// States: 0 none, 1 starting (a loop runs), 2 active, 3 ending. One lock guards all of it;
// no request is made while it is held. The session token is a credential: it is held in
// SecretBytes and never logged.

#include "quorlib/chan/channel.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/task_set.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/sign/authdevsig/authdevsig.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace quor::transport {

// Makes the device proof for a session token. It may be called from any handler task.
using AuthenticationFactory =
    std::function<Result<authdevsig::AuthenticateDeviceData>(BytesView session_token)>;

// The receive side of one WaitForSession. It holds at most one value, so nobody ever waits
// for a waiter that has gone: it is closed without a value when the session becomes
// active; when the loop gives up (or a "Lock" refusal is reported) it first holds the
// error and is then closed.
using SessionWaitChan = std::shared_ptr<Channel<Error>>;

enum class SessionStatus : uint8_t { kNone = 0, kStarting = 1, kActive = 2, kEnding = 3 };

// The wait before the next attempt after a failed one: w grows by 10 s up to 300 s.
inline constexpr std::chrono::seconds kSessionRetryStep{10};
inline constexpr std::chrono::seconds kSessionRetryMax{300};

class SessionManager {
 public:
  // Creates the manager with status 0 and starts its session loop at once. `halt` is the
  // application object's halt signal; every wait of the loop runs on `clock`. A `factory`
  // given here is installed before the loop starts, so the first session is authenticated
  // by it; without one the loop opens an unauthenticated session until
  // SetAuthenticationFactory installs one.
  // The destructor stops the loops it started (as a halt would) and joins them.
  static std::unique_ptr<SessionManager> New(std::stop_token halt, std::shared_ptr<Clock> clock,
                                             AuthenticationFactory factory = nullptr);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Marks the current session authenticated as this device.
  void AssumeAuthenticated();
  // Authenticates the active session with the installed factory. Success at once when it
  // is authenticated already or no factory is installed. Errors: "must be in a session to
  // authenticate" when no session is active; the server's refusal text ("Must Upgrade",
  // "This device is deauthorized", "Lock", ...); "HTTPTask.Execute failed: %s" for a
  // transport failure; the factory's failure, which also stops the session for good
  // (see StoppedFor). `session`, when given, is set to the session (SessionNumber) whose
  // token the proof was made for, read with that token: a refusal resets that one only.
  Result<void> Authenticate(std::stop_token halt, std::stop_token pause,
                            uint64_t* session = nullptr);
  // Ends the session on the server. Failures are logged only; on any but a 200 reply the
  // status stays 3.
  void EndSession();
  // A copy of the token and true while the session is active; nullopt otherwise.
  std::optional<util::SecretBytes> GetSessionToken();
  // Whether the session is active, and the error that last stopped the loop (the first
  // caller takes it; later ones get none).
  std::pair<bool, std::optional<Error>> HaveSession();
  // Starts a new loop when the session is active and waits for it (Halting on halt, the
  // loop's error when it gives up). Success at once when no session was active, or, with
  // `only`, when the active session is not that one (SessionNumber): a refusal of a
  // request sent in an earlier session says nothing of the one that followed it.
  Result<void> ResetSession(std::optional<uint64_t> only = std::nullopt);
  // Which session is active: each one that starts has the next number.
  uint64_t SessionNumber();
  // Installs `factory` for the next authentication; starts none.
  void SetAuthenticationFactory(AuthenticationFactory factory);
  // Replaces the token; the status does not change.
  void SetSessionToken(BytesView token);
  // A wait queue, already closed while the session is active, and already holding the
  // stopping error once the session has stopped for good.
  SessionWaitChan WaitForSession();

  // The error that stopped the session for good (the server demands an upgrade, the device
  // is deauthorized, the factory fails), or nullopt. Once set, no loop runs again and every
  // task of the transporter gets this error.
  std::optional<Error> StoppedFor();
  SessionStatus Status();
  bool Authenticated();

 private:
  SessionManager(std::stop_token halt, std::shared_ptr<Clock> clock);

  void StartLoopTask();
  void SessionLoop();
  Result<Bytes> StartNewSession(std::stop_token cancel);
  // `cancel` cuts the request on either client (the loop's own, when the manager goes);
  // `pause` only where the client observes it (see HTTPTask::Execute).
  Result<void> AuthenticateSession(const AuthenticationFactory& factory, BytesView token,
                                   std::stop_token halt, std::stop_token pause,
                                   std::stop_token cancel = {});
  // Hands `err` to every waiter and sets the status to 0; with `final`, the session has
  // stopped for good.
  void ErrorOut(const Error& err, bool final);

  std::stop_source own_stop_;  // stops the loops when the manager goes
  std::stop_token halt_;
  std::shared_ptr<Clock> clock_;

  std::mutex mutex_;  // guards every field below
  SessionStatus status_ = SessionStatus::kNone;
  uint64_t session_number_ = 0;  // of the last session that started
  std::optional<Error> err_;
  std::optional<Error> stopped_for_;
  util::SecretBytes session_token_;
  std::vector<SessionWaitChan> waiters_;
  AuthenticationFactory authentication_factory_;
  bool authenticated_ = false;

  // The session loops; one that has ended is joined by the next StartLoopTask.
  TaskSet tasks_;
};

// The error text of a factory failure: "authenticationFactory failed: %s". Such an error
// stops the session for good.
Error FactoryFailure(const Error& cause);

}  // namespace quor::transport
