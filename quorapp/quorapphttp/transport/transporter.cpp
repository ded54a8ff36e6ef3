/*
 * Carries HTTP requests from any calling thread to a small set of handler threads and brings one
 * result back for each. Put wraps a request and its reply sender in a Task and places it on one of
 * two channels; RunHandler takes tasks off and Serve drives each through session, device proof and
 * sending until it is answered. The queues and the session outlive the handlers, so Pause and
 * Resume replace only the threads and their pause signal. mutex_ covers the state shared between
 * callers and handlers, and it is never held while threads are joined.
 */
#include "quorapp/quorapphttp/transport/transporter.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/any_of.h"
#include "quorlib/chan/task.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <cstdio>

namespace quor::transport {
namespace {

// Errors are told apart by a substring of their text, so rewording a message that Serve looks for
// changes how the handler reacts to it.
bool Mentions(const Error& err, std::string_view part) {
  return err.Text().find(part) != std::string::npos;
}

// Indexes into deauthorized_, one entry for each queue.
constexpr int kForeground = 0;
constexpr int kBackground = 1;

// Reads a reply body to its end; a read failure keeps what arrived.
Bytes Drain(apptypes::HTTPResponse& reply) {
  Bytes out;
  if (!reply.Body) return out;
  (void)util::ReadAll(*reply.Body, out);
  (void)reply.Body->Close();
  return out;
}

}  // namespace

// The initializers rely on the order in which the members are declared: own_stop_ first, then the
// AnyOf built from its token, then halt_ taken from that. halt_ thus closes on the caller's signal
// or on the destructor's own.
Transporter::Transporter(std::stop_token halt, std::shared_ptr<Clock> clock)
    : halt_any_(std::make_unique<AnyOf>(
          std::initializer_list<std::stop_token>{halt, own_stop_.get_token()})),
      halt_(halt_any_->Token()),
      clock_(std::move(clock)) {}

std::unique_ptr<Transporter> Transporter::New(std::stop_token halt, std::shared_ptr<Clock> clock) {
  quorlog::Logf("debug: %s: starting", "NewTransporter");
  std::unique_ptr<Transporter> t(new Transporter(std::move(halt), clock));
  // The session manager must exist before Resume, because the handlers started there use session_
  // without checking it.
  t->session_ = SessionManager::New(t->halt_, std::move(clock));
  t->Resume();
  quorlog::Logf("debug: %s: finished", "NewTransporter");
  return t;
}

Transporter::~Transporter() {
  own_stop_.request_stop();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out so that they are joined without the lock: a handler ending on a
    // deauthorized device takes mutex_ in Serve, and joining under it would deadlock.
    handlers.swap(handlers_);
  }
  for (std::thread& h : handlers) h.join();
  // Only now is no handler left that could still call into the session.
  session_.reset();
}

void Transporter::AssumeAuthenticated() { session_->AssumeAuthenticated(); }
Result<void> Transporter::Authenticate(std::stop_token halt, std::stop_token pause) {
  return session_->Authenticate(std::move(halt), std::move(pause));
}
std::optional<util::SecretBytes> Transporter::GetSessionToken() {
  return session_->GetSessionToken();
}
SessionWaitChan Transporter::WaitForSession() { return session_->WaitForSession(); }
void Transporter::SetAuthenticationFactory(AuthenticationFactory factory) {
  session_->SetAuthenticationFactory(std::move(factory));
}

Result<void> Transporter::SetSessionToken(std::string_view text) {
  Result<Bytes> token = util::FromBase64Std(text);
  if (!token) return Failf("base64.StdEncoding.Decode failed: %s", token.error().c_str());
  session_->SetSessionToken(*token);
  std::fill(token->begin(), token->end(), '\0');
  return Ok();
}

void Transporter::Shutdown() { session_->EndSession(); }

ReplyReceiver<TaskResult> Transporter::Put(Queue& queue, std::vector<apptypes::HTTPHeader> headers,
                                           std::string method, std::string uri,
                                           std::optional<Bytes> body) {
  const int q = &queue == &foreground_ ? kForeground : kBackground;
  auto [sender, receiver] = MakeReply<TaskResult>();
  Task task;
  // The token is fetched when this is called, not when the task is queued, so a task that waits or
  // is retried does not carry a token captured here.
  task.http.GetSessionToken = [this] { return session_->GetSessionToken(); };
  task.http.Headers = std::move(headers);
  task.http.HTTPMethod = std::move(method);
  task.http.URI = std::move(uri);
  task.http.RequestBody = std::move(body);
  task.result = std::move(sender);
  {
    std::lock_guard lock(mutex_);
    // Answers at once instead of queueing when a handler of this queue has already ended on a
    // deauthorized device.
    if (deauthorized_[q]) {
      task.result.Send(Fail(*deauthorized_[q]));
      return std::move(receiver);
    }
  }
  if (queue.Send(task, halt_) != SendStatus::kSent) {
    task.result.Send(Fail(quorapperr::Halting));
    return std::move(receiver);
  }
  // A handler may have ended on a deauthorized device meanwhile: answer what it left.
  std::optional<Error> dead;
  {
    std::lock_guard lock(mutex_);
    // Serve sets this entry before it empties the queue. A task sent before that emptying is
    // answered there; one sent after it finds the entry set here, so neither is left without a
    // result.
    dead = deauthorized_[q];
  }
  if (dead) {
    while (auto left = queue.TryReceive()) left->result.Send(Fail(*dead));
  }
  return std::move(receiver);
}

ReplyReceiver<TaskResult> Transporter::ForegroundTaskAsync(
    std::vector<apptypes::HTTPHeader> headers, std::string method, std::string uri,
    std::optional<Bytes> body) {
  return Put(foreground_, std::move(headers), std::move(method), std::move(uri), std::move(body));
}
ReplyReceiver<TaskResult> Transporter::BackgroundTaskAsync(
    std::vector<apptypes::HTTPHeader> headers, std::string method, std::string uri,
    std::optional<Bytes> body) {
  return Put(background_, std::move(headers), std::move(method), std::move(uri), std::move(body));
}

TaskResult Transporter::Await(ReplyReceiver<TaskResult> receiver, std::stop_token halt) {
  ReplyWait<TaskResult> got = receiver.Wait(std::move(halt));
  // Every outcome of the wait other than a reply is reported as Halting.
  if (got.status == ReplyStatus::kReplied) return std::move(*got.value);
  return Fail(quorapperr::Halting);
}

TaskResult Transporter::ForegroundTask(std::vector<apptypes::HTTPHeader> headers,
                                       std::string method, std::string uri,
                                       std::optional<Bytes> body) {
  return Await(
      ForegroundTaskAsync(std::move(headers), std::move(method), std::move(uri), std::move(body)),
      halt_);
}
TaskResult Transporter::BackgroundTask(std::vector<apptypes::HTTPHeader> headers,
                                       std::string method, std::string uri,
                                       std::optional<Bytes> body) {
  return Await(
      BackgroundTaskAsync(std::move(headers), std::move(method), std::move(uri), std::move(body)),
      halt_);
}

void Transporter::Pause() {
  std::shared_ptr<Signal> pause;
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    if (!pause_) {
      quorlog::Logf("error: %s: attempt to Pause when Pause'd", "Pause");
      return;
    }
    // The swap leaves pause_ null, which is the mark of being paused that the check above tests.
    pause.swap(pause_);
    handlers.swap(handlers_);
  }
  quorlog::Logf("debug: %s: start", "Pause");
  // Must come before the joins: an idle handler sleeps in ReceiveOrWake and ends only when a
  // signal wakes it.
  pause->Close();
  quorlog::Logf("debug: %s: waiting...", "Pause");
  for (std::thread& h : handlers) h.join();
  quorlog::Logf("debug: %s: done", "Pause");
}

void Transporter::Resume() {
  std::lock_guard lock(mutex_);
  pause_ = std::make_shared<Signal>();
  // Cleared under the same lock that covers the start of the handlers, so tasks put after Resume
  // are queued again rather than refused.
  deauthorized_[kForeground].reset();
  deauthorized_[kBackground].reset();
  std::stop_token pause = pause_->Token();
  quorlog::Logf("debug: %s: starting foreground handler", "Resume");
  handlers_.push_back(
      StartTask("backroundHandler-000", [this, pause] { RunHandler(0, foreground_, pause); }));
  quorlog::Logf("debug: %s: starting %d background handlers", "Resume", 3);
  for (int i = 1; i <= 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "backroundHandler-%03d", i);
    handlers_.push_back(StartTask(name, [this, i, pause] { RunHandler(i, background_, pause); }));
  }
  quorlog::Logf("debug: %s: done", "Resume");
}

void Transporter::RunHandler(int number, Queue& queue, std::stop_token pause) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "backroundHandler-%03d", number);
  const std::string name = buf;
  quorlog::Logf("debug: %s: SESSION_LOOP starts", name.c_str());
  for (;;) {
    Received<Task> got = queue.ReceiveOrWake({halt_, pause});
    if (got.woke == Woke::kSignal) {
      // The signal's number is its position in the list passed to ReceiveOrWake: 0 is halt_, 1 is
      // pause.
      quorlog::Logf("debug: %s: %s closed", name.c_str(),
                    got.signal == 0 ? "haltChan" : "pauseChan");
      break;
    }
    if (got.woke != Woke::kValue) {
      quorlog::Logf("debug: %s: backgroundChan closed", name.c_str());
      break;
    }
    // False means that Serve has answered this task but the handler must end; tasks still queued
    // stay in the channel unless Serve emptied it.
    if (!Serve(name, *got.value, pause)) break;
  }
  quorlog::Logf("debug: %s: SESSION_LOOP ends", name.c_str());
}

// Loops on one task until it is answered: each `continue` starts over from the session check with
// the same task, and each return has sent exactly one result. True lets the handler take its next
// task, false ends it.
bool Transporter::Serve(const std::string& name, Task& task, std::stop_token pause) {
  const char* n = name.c_str();
  // The name decides the queue, so the spelling here must match the one RunHandler formats: number
  // 0 gives "backroundHandler-000", number 2 gives "backroundHandler-002" and so background.
  const int q = name == "backroundHandler-000" ? kForeground : kBackground;
  Queue& queue = q == kForeground ? foreground_ : background_;
  // The handler ends with the task unanswered: its caller must not wait for ever.
  auto end = [&](std::optional<Error> canceled = std::nullopt) {
    // Halt wins over pause, even when the caller passed an error of its own in `canceled`.
    if (halt_.stop_requested()) {
      task.result.Send(Fail(quorapperr::Halting));
    } else {
      quorlog::Logf("debug: %s: pauseChan closed", n);
      task.result.Send(
          Fail(canceled ? *canceled : Error::New("transporter paused: request canceled")));
    }
    return false;
  };
  auto answer = [&](TaskResult r) {
    task.result.Send(std::move(r));
    return true;
  };
  // Waits `d` on the clock; false when halt or pause came first.
  auto wait = [&](Clock::duration d) {
    Timer t = clock_->After(d);
    // 2 is the timer's position in the list, after halt_ and pause.
    return WaitAny({halt_, pause, t.Token()}) == 2;
  };
  for (;;) {
    auto [active, err] = session_->HaveSession();
    // Checked before `err`, so a session stopped for good answers with the error that stopped it.
    // Errors that match neither test fall through to the wait below.
    if (std::optional<Error> stopped = session_->StoppedFor()) return answer(Fail(*stopped));
    if (err && (Mentions(*err, "Must Upgrade") || Mentions(*err, "Lock")))
      return answer(Fail(*err));

    Received<Error> ready = session_->WaitForSession()->ReceiveOrWake({halt_, pause});
    if (ready.woke == Woke::kSignal) return end();
    if (ready.woke == Woke::kValue) {
      if (Mentions(*ready.value, "Must Upgrade")) return answer(Fail(*ready.value));
      if (std::optional<Error> stopped = session_->StoppedFor()) return answer(Fail(*stopped));
    }

    quorlog::Logf("debug: %s: have session", n);
    uint64_t proven = 0;  // the session the proof is sent in: its refusal resets that one only
    Result<void> auth = session_->Authenticate(halt_, pause, &proven);
    if (!auth) {
      const Error& e = auth.error();
      // Comes before the error is examined, since a proof cut short by pause or halt also fails
      // and would otherwise lead to a session reset and a retry.
      if (IsClosed(pause) || halt_.stop_requested()) return end();
      if (std::optional<Error> stopped = session_->StoppedFor()) return answer(Fail(*stopped));
      if (Mentions(e, "Must Upgrade")) return answer(Fail(e));
      if (Mentions(e, "This device is deauthorized")) {
        task.result.Send(Fail(e));
        {
          // The entry is set before the queue is emptied, which Put depends on, and the lock is
          // released before the remaining tasks are answered.
          std::lock_guard lock(mutex_);
          deauthorized_[q] = e;
        }
        while (auto left = queue.TryReceive()) left->result.Send(Fail(e));
        return false;
      }
      // Unlike a deauthorized device, this fails the one task and leaves the handler running.
      if (Mentions(e, "Lock")) return answer(Fail(e));
      // A proof refused for a session that another request has renewed since says nothing
      // of the new one: that one stays, and the task goes on in it at once.
      if (proven != session_->SessionNumber()) {
        quorlog::Logf("info: %s: %s: session %llu was renewed meanwhile; going on", n, e.c_str(),
                      static_cast<unsigned long long>(proven));
        continue;
      }
      if (Result<void> reset = session_->ResetSession(proven); !reset)
        return answer(Fail(reset.error()));
      quorlog::Logf("error: %s: %s: retry in %s", n, e.c_str(), "3s");
      if (!wait(kDefaultRetryDelay)) return end();
      continue;
    }

    // The session the request is sent in: its refusal resets that one only.
    const uint64_t session = session_->SessionNumber();
    // The session number is read before sending. Read afterwards, it could belong to a session
    // renewed in the meantime, and a late refusal would then reset the wrong one.
    TaskResult reply = task.http.Execute(halt_, pause);
    if (!reply) {
      // Passes on the client's own error, so the caller sees how the request was cut short; on
      // halt it still gets Halting.
      if (IsClosed(pause) || halt_.stop_requested()) return end(reply.error());
      // A transport failure leaves the session alone: after the delay the same request goes out
      // again, with no limit on the number of attempts.
      quorlog::Logf("error: %s: %s: retry in %s", n, reply.error().c_str(), "3s");
      if (!wait(kDefaultRetryDelay)) return end();
      continue;
    }
    if (reply->StatusCode == 409) {
      Bytes body = Drain(*reply);
      // The whole body must match, so a 409 with the body "conflict", or one whose read broke off
      // early, goes to the caller as an ordinary reply.
      if (body == "invalid session") {
        quorlog::Logf("info: %s: Invalid Session; resetting", n);
        // If this request went out in session 1 and another handler has since opened session 2,
        // the reset names 1, and the next round sends the task in 2.
        if (Result<void> reset = session_->ResetSession(session); !reset)
          return answer(Fail(reset.error()));
        continue;
      }
      // Handed on with its body read to the end; callers of a 409 use its headers.
      reply->Body = apptypes::NewBytesBody(std::move(body));
    }
    // Any other status, including a server error, counts as a result and is not retried.
    return answer(std::move(reply));
  }
}

}  // namespace quor::transport
