/*
 * Runs a background loop that obtains a session token from the server and, when a factory is
 * installed, has the device proof accepted before the session counts as active. Token, status and
 * session number are then published together under one mutex, and queued waiters are released
 * through their channels. Most failures lead to another attempt after a longer wait, while a few
 * are recorded as final and answer later waiters at once. Handler tasks use the same state to
 * authenticate, reset or end the session, copying what they need under the lock and making their
 * requests after releasing it.
 */
#include "quorapp/quorapphttp/transport/session_manager.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/build_identifier.h"
#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorlib/chan/any_of.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"

#include <cstdlib>

namespace quor::transport {
namespace {

bool Contains(const Error& err, std::string_view part) {
  return err.Text().find(part) != std::string::npos;
}

// The marker behind every factory failure, so that the loop and the handlers recognise it
// by identity.
const Error& FactoryFailureMarker() {
  // One object for the whole process, built on first use, so that every failure derived from it
  // can be matched with Is whatever its text says.
  static const Error marker = Error::New("authenticationFactory failed");
  return marker;
}

// Reads a reply body to its end.
Result<Bytes> ReadBody(apptypes::HTTPResponse& reply) {
  Bytes out;
  // A reply without a body reads as empty, not as an error. A read that fails midway returns the
  // error and drops the bytes gathered so far.
  if (!reply.Body) return out;
  char buf[4096];
  for (;;) {
    Result<size_t> n = reply.Body->Read(buf, sizeof buf);
    if (!n) {
      if (n.error().Is(util::EndOfStream)) return out;
      return Fail(n.error());
    }
    out.append(buf, *n);
  }
}

void CloseBody(apptypes::HTTPResponse& reply) {
  if (reply.Body) (void)reply.Body->Close();
}

}  // namespace

Error FactoryFailure(const Error& cause) {
  // Only the text changes with the cause. SessionLoop tests for the marker to tell this failure
  // from a refusal worth retrying.
  return FactoryFailureMarker().WithText("authenticationFactory failed: " + cause.Text());
}

SessionManager::SessionManager(std::stop_token halt, std::shared_ptr<Clock> clock)
    : halt_(std::move(halt)), clock_(std::move(clock)) {}

std::unique_ptr<SessionManager> SessionManager::New(std::stop_token halt,
                                                    std::shared_ptr<Clock> clock,
                                                    AuthenticationFactory factory) {
  quorlog::Logf("debug: %s starts:", "newSessionManager");
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<SessionManager> m(new SessionManager(std::move(halt), std::move(clock)));
  if (factory) m->SetAuthenticationFactory(std::move(factory));
  m->StartLoopTask();
  quorlog::Logf("debug: %s ends:", "newSessionManager");
  return m;
}

SessionManager::~SessionManager() {
  // The stop must come before the join: a loop may be in a wait of up to 300 s or in a request,
  // and both end on this token.
  own_stop_.request_stop();
  tasks_.JoinAll();
}

void SessionManager::StartLoopTask() {
  {
    std::lock_guard lock(mutex_);
    // Check and change share one lock, so two callers cannot both find kNone and start two loops.
    // Any other status here is a programming error and ends the process.
    if (status_ != SessionStatus::kNone) {
      quorlog::Logf("critical: %s: invalid status %d for starting session", "startSession",
                    static_cast<int>(status_));
      std::abort();
    }
    status_ = SessionStatus::kStarting;
  }
  // Every reset starts a loop: those that have ended are joined here, so that a server
  // that keeps forgetting the session does not leave a thread behind per round.
  tasks_.Start("startSession", [this] { SessionLoop(); });
}

void SessionManager::SessionLoop() {
  quorlog::Logf("debug: %s: RETRY_LOOP starts", "startSession");
  AnyOf stop{halt_, own_stop_.get_token()};
  std::chrono::seconds w{0};
  auto grow = [&w] {
    // The first attempt waits 0 s and each failure adds 10 s, so attempts that fail at once fall
    // at 0, 10, 30, 60 and 100 s. The test comes before the addition, and since 300 is a multiple
    // of 10 the wait stops at exactly 300.
    if (w < kSessionRetryMax) w += kSessionRetryStep;
  };
  for (;;) {
    Timer wait = clock_->After(w);
    // The result is the index of what fired, so 0 means the stop token. On this exit waiters are
    // neither sent a value nor closed, so whoever waits must watch the halt signal as well.
    if (WaitAny({stop.Token(), wait.Token()}) == 0) {
      quorlog::Logf("debug: %s: haltChan set", "startSession");
      break;
    }
    Result<Bytes> token = StartNewSession(stop.Token());
    if (!token) {
      if (token.error().Is(quorapperr::MustUpgradeError)) {
        ErrorOut(token.error(), true);
        break;
      }
      grow();
      quorlog::Logf("error: %s: startNewSession failed: retry in %d seconds: %s", "startSession",
                    static_cast<int>(w.count()), token.error().c_str());
      continue;
    }
    AuthenticationFactory factory;
    {
      std::lock_guard lock(mutex_);
      // Read afresh for each attempt, so a factory installed during a wait is used by the next
      // one. The copy lets it run without the lock.
      factory = authentication_factory_;
    }
    if (factory) {
      quorlog::Logf("debug: %s: authenticating the new session", "startSession");
      Result<void> auth = AuthenticateSession(factory, *token, {}, {}, stop.Token());
      if (!auth) {
        const Error& e = auth.error();
        // Server refusals are recognised by a case-sensitive part of their text, so "Client Must
        // Upgrade" matches too. These cases end the loop; a retry is left for the rest.
        if (e.Is(quorapperr::MustUpgradeError) || Contains(e, "Must Upgrade") ||
            Contains(e, "This device is deauthorized") || e.Is(FactoryFailureMarker())) {
          ErrorOut(e, true);
          break;
        }
        // A locked account is told to the waiters at once, and the loop then waits as
        // after any other refusal.
        if (Contains(e, "Lock")) ErrorOut(e, false);
        grow();
        quorlog::Logf("error: %s: QuorAPI.AuthenticateDevice failed: retry in %d seconds: %s",
                      "startSession", static_cast<int>(w.count()), e.c_str());
        // The next round begins with StartNewSession again, so a refused token is dropped and the
        // proof is made for a new one.
        continue;
      }
      quorlog::Logf("debug: %s: the new session is authenticated", "startSession");
    }
    quorlog::Logf("debug: %s: the session has started", "startSession");
    // Held to the end of the block, so nobody sees the new status with the old token or number.
    // Authenticate relies on this when it reads the number and token as a pair.
    std::lock_guard lock(mutex_);
    session_token_ = util::SecretBytes(*token);
    status_ = SessionStatus::kActive;
    ++session_number_;
    // Drops an error left by an earlier attempt, such as a lock refusal, so that HaveSession does
    // not report it beside an active session.
    err_.reset();
    for (SessionWaitChan& w : waiters_) w->Close();
    waiters_.clear();
    break;
  }
  quorlog::Logf("debug: %s: ends", "startSession");
}

Result<Bytes> SessionManager::StartNewSession(std::stop_token cancel) {
  quorapphttp::HTTPTask task;
  task.Headers = {{"Build-Identifier", quorapphttp::BuildIdentifier()}};
  task.HTTPMethod = "GET";
  task.URI = quorapphttp::ComputeActionHTTPAddress("start-new-session");
  task.Cancel = std::move(cancel);
  QUOR_TRY_ASSIGN(apptypes::HTTPResponse reply, task.Execute({}, {}));
  if (reply.StatusCode == 200) {
    // The result is kept rather than returned directly, so the body is closed even when reading it
    // failed. The bytes read are the session token itself.
    Result<Bytes> body = ReadBody(reply);
    CloseBody(reply);
    return body;
  }
  CloseBody(reply);
  // A server that demands an upgrade says so in its refusal; the loop stops on it.
  if (Contains(quorapphttp::ProcessError(reply), "Must Upgrade")) {
    return Fail(quorapperr::MustUpgradeError);
  }
  return Failf("statNewSession invalid http status: %s", reply.String().c_str());
}

Result<void> SessionManager::AuthenticateSession(const AuthenticationFactory& factory,
                                                 BytesView token, std::stop_token halt,
                                                 std::stop_token pause, std::stop_token cancel) {
  {
    std::lock_guard lock(mutex_);
    // A session needs one accepted proof. Later calls return here without a request until
    // ResetSession or EndSession clears the flag.
    if (authenticated_) return Ok();
  }
  if (!factory) return Ok();
  Result<authdevsig::AuthenticateDeviceData> data = factory(token);
  if (!data) {
    // The device cannot prove itself: nothing will change that but a new start of the
    // account. The session stops for good; the rest of the process runs on.
    Error e = FactoryFailure(data.error());
    quorlog::Logf("error: %s: %s", "authenticateSession", e.c_str());
    ErrorOut(e, true);
    return Fail(e);
  }
  Result<std::string> body = authdevsig::MarshalJSON(*data);
  if (!body)
    return Failf("%s: json.Marshal failed: %s", "authenticateSession", body.error().c_str());

  quorapphttp::HTTPTask task;
  // When the loop calls this, the token is not yet in session_token_ and GetSessionToken would
  // give nullopt. The request therefore carries its own copy.
  auto owned = std::make_shared<util::SecretBytes>(token);
  task.GetSessionToken = [owned]() -> std::optional<util::SecretBytes> { return owned->Clone(); };
  task.Headers = {
      {"Account-Identifier",
       util::Base64Std(util::JoinHashIDWithHint(data->AccountHashID, data->AccountServerHint))},
      {"Device-Identifier",
       util::Base64Std(util::JoinHashIDWithHint(data->DeviceHashID, data->DeviceServerHint))},
      {"Build-Identifier", quorapphttp::BuildIdentifier()},
  };
  task.HTTPMethod = "POST";
  task.URI = quorapphttp::ComputeAccountActionHTTPAddress("authenticate-device", {});
  task.RequestBody = Bytes(*body);
  task.Cancel = std::move(cancel);
  Result<apptypes::HTTPResponse> reply = task.Execute(halt, pause);
  if (!reply) return Fail(reply.error().Wrap("HTTPTask.Execute"));
  CloseBody(*reply);
  if (reply->StatusCode == 200) {
    AssumeAuthenticated();
    return Ok();
  }
  return Fail(quorapphttp::ProcessError(*reply));
}

void SessionManager::ErrorOut(const Error& err, bool final) {
  std::lock_guard lock(mutex_);
  // err_ is handed out once by HaveSession, whereas stopped_for_ is not cleared again and keeps
  // answering WaitForSession and StoppedFor.
  err_ = err;
  if (final) stopped_for_ = err;
  status_ = SessionStatus::kNone;
  for (SessionWaitChan& w : waiters_) {
    // Room for one value: this never waits, whether or not the waiter still listens.
    (void)w->TrySend(Error(err));
    w->Close();
  }
  waiters_.clear();
}

void SessionManager::AssumeAuthenticated() {
  quorlog::Logf("debug: %s: starts", "AssumeAuthenticated");
  {
    std::lock_guard lock(mutex_);
    authenticated_ = true;
  }
  quorlog::Logf("debug: %s: ends", "AssumeAuthenticated");
}

Result<void> SessionManager::Authenticate(std::stop_token halt, std::stop_token pause,
                                          uint64_t* session) {
  AuthenticationFactory factory;
  std::optional<util::SecretBytes> token;
  {
    std::lock_guard lock(mutex_);
    // Written before the status check, so the caller gets the number even when this call fails for
    // want of an active session.
    if (session) *session = session_number_;
    if (status_ != SessionStatus::kActive) return Fail("must be in a session to authenticate");
    factory = authentication_factory_;
    token = session_token_.Clone();
  }
  return AuthenticateSession(factory, token->view(), std::move(halt), std::move(pause));
}

void SessionManager::EndSession() {
  quorlog::Logf("debug: %s: starts", "EndSession");
  util::SecretBytes token;
  {
    std::lock_guard lock(mutex_);
    if (status_ == SessionStatus::kActive) {
      // Leaving kActive before the request makes GetSessionToken return nullopt at once, and a
      // second EndSession finds the session inactive and returns.
      status_ = SessionStatus::kEnding;
      token = session_token_.Clone();
    } else {
      quorlog::Logf("error: %s: EndSession called on inactive session: %x", "EndSession", 0u);
      return;
    }
  }
  quorapphttp::HTTPTask task;
  task.HTTPMethod = "POST";
  task.URI = quorapphttp::ComputeActionHTTPAddress("end-session");
  task.RequestBody = Bytes(token.view());
  task.Cancel = own_stop_.get_token();
  Result<apptypes::HTTPResponse> reply = task.Execute({}, {});
  if (!reply) {
    quorlog::Logf("error: %s: ExecuteHTTPTask failed: %s", "EndSession", reply.error().c_str());
    return;
  }
  CloseBody(*reply);
  if (reply->StatusCode != 200) {
    quorlog::Logf("error: %s: invalid http status: %s", "EndSession", reply->String().c_str());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    status_ = SessionStatus::kNone;
    session_token_.Clear();
    // The next session has a token of its own and needs its own proof.
    authenticated_ = false;
  }
  quorlog::Logf("debug: %s: ends", "EndSession");
}

std::optional<util::SecretBytes> SessionManager::GetSessionToken() {
  std::lock_guard lock(mutex_);
  // The status decides, not the token: ResetSession leaves the old bytes in place until the loop
  // replaces them.
  if (status_ != SessionStatus::kActive) return std::nullopt;
  return session_token_.Clone();
}

std::pair<bool, std::optional<Error>> SessionManager::HaveSession() {
  std::lock_guard lock(mutex_);
  std::optional<Error> err;
  // The swap empties err_, so the next caller gets no error unless ErrorOut has run again.
  err.swap(err_);
  return {status_ == SessionStatus::kActive, std::move(err)};
}

uint64_t SessionManager::SessionNumber() {
  std::lock_guard lock(mutex_);
  return session_number_;
}

Result<void> SessionManager::ResetSession(std::optional<uint64_t> only) {
  bool was_active = false;
  {
    std::lock_guard lock(mutex_);
    // Suppose two requests sent in session 4 are both refused. The first reset leads to session 5;
    // the second arrives with 4, finds 5 and leaves the new session alone.
    if (only && *only != session_number_) {
      quorlog::Logf("debug: %s: session %llu was reset already; %llu goes on", "ResetSession",
                    static_cast<unsigned long long>(*only),
                    static_cast<unsigned long long>(session_number_));
      return Ok();
    }
    if (status_ == SessionStatus::kActive) {
      quorlog::Logf("debug: %s: resetting active session", "ResetSession");
      // Of several callers resetting at once, one finds kActive and starts the loop. The others
      // return Ok without waiting, so Ok from them does not mean a session is active yet.
      status_ = SessionStatus::kNone;
      // Left set, it would make AuthenticateSession return early for the new token, and the new
      // session would never be proved.
      authenticated_ = false;
      was_active = true;
    }
  }
  if (!was_active) {
    quorlog::Logf("warn: %s: inactive session: assuming another thread has reset", "ResetSession");
    return Ok();
  }
  StartLoopTask();
  // The loop may have finished before this line. That is harmless, since WaitForSession then
  // returns a channel already closed, or one holding the final error.
  SessionWaitChan wait = WaitForSession();
  Received<Error> got = wait->ReceiveOrWake({halt_, own_stop_.get_token()});
  switch (got.woke) {
    case Woke::kValue:
      return Fail(*got.value);
    case Woke::kClosed:
      return Ok();
    default:
      quorlog::Logf("debug: %s: haltChan closed", "ResetSession");
      return Fail(quorapperr::Halting);
  }
}

void SessionManager::SetAuthenticationFactory(AuthenticationFactory factory) {
  quorlog::Logf("debug: %s: starts", "SetAuthenticationFactory");
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    replaced = static_cast<bool>(authentication_factory_);
    // An attempt in progress keeps the copy it took, and a session already authenticated stays so.
    authentication_factory_ = std::move(factory);
  }
  if (replaced)
    quorlog::Logf("warning: %s: replacing authentication factory", "SetAuthenticationFactory");
  quorlog::Logf("debug: %s: ends", "SetAuthenticationFactory");
}

void SessionManager::SetSessionToken(BytesView token) {
  std::lock_guard lock(mutex_);
  // Neither the session number nor the authenticated flag changes, and the loop overwrites this
  // token when its next session becomes active.
  session_token_ = util::SecretBytes(token);
}

SessionWaitChan SessionManager::WaitForSession() {
  auto wait = std::make_shared<Channel<Error>>(1);
  // Checking the state and joining the queue under one lock means an outcome cannot slip in
  // between and leave this waiter unanswered.
  std::lock_guard lock(mutex_);
  if (status_ == SessionStatus::kActive) {
    wait->Close();
  } else if (stopped_for_) {
    (void)wait->TrySend(Error(*stopped_for_));
    wait->Close();
  } else {
    waiters_.push_back(wait);
  }
  return wait;
}

std::optional<Error> SessionManager::StoppedFor() {
  std::lock_guard lock(mutex_);
  return stopped_for_;
}

SessionStatus SessionManager::Status() {
  std::lock_guard lock(mutex_);
  return status_;
}

bool SessionManager::Authenticated() {
  std::lock_guard lock(mutex_);
  // Can be true shortly before the status is kActive, as the loop authenticates first and
  // publishes the session afterwards.
  return authenticated_;
}

}  // namespace quor::transport
