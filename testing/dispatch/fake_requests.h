#pragma once

// Fakes for the dispatcher's tests and benchmark: a journal of what happened, in order; a
// sequencer that writes its phases into it; local and remote request records driven by a
// script, which reply through a real one-shot reply and count their answers. Tests only.


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorapp/dispatch/requests.h"
#include "quorapp/seq/sequencer.h"
#include "quorapp/types/http_response.h"
#include "quorlib/chan/reply.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorerr/error.h"
#include "testing/log_capture.h"

namespace quor::testing::dispatch {

// What happened, in order, from any thread.
class Journal {
 public:
  void Add(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines equal to `line`.
  int Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Index of the first line equal to `line`, or -1.
  int IndexOf(const std::string& line) {
    std::lock_guard lock(mu_);
    auto it = std::find(lines_.begin(), lines_.end(), line);
    return it == lines_.end() ? -1 : static_cast<int>(it - lines_.begin());
  }
  // Waits until `line` has been added `n` times; false after a generous guard time (the
  // test then fails instead of hanging).
  bool AwaitCount(const std::string& line, int n = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::count(lines_.begin(), lines_.end(), line) >= n;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Waits until the captured log holds `line` `n` times (a task has got that far); false after
// a generous guard time.
inline bool AwaitLogLine(CaptureSink& sink, const std::string& line, int n = 1) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sink.Count(line) < n) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::yield();
  }
  return true;
}

// Writes "StartDivert" and the like into the journal. Phases are not checked.
class RecordingSequencer final : public seq::Sequencer {
 public:
  explicit RecordingSequencer(Journal& j) : j_(j) {}
  void Close() override { j_.Add("Close"); }
  void EndDivert() override { j_.Add("EndDivert"); }
  void EndInternal() override { j_.Add("EndInternal"); }
  void EndNotification() override { j_.Add("EndNotification"); }
  void StartDivert() override { j_.Add("StartDivert"); }
  void StartInternal() override { j_.Add("StartInternal"); }
  void StartNotification() override { j_.Add("StartNotification"); }

 private:
  Journal& j_;
};

// A request's answer as its caller sees it: an error, or for a remote request the status
// LocalWrite handled (0 for a local request that ran).
using Answer = Result<int>;

// What a test keeps of a request it put: its caller's end of the reply, and how many
// answers the request sent (exactly one is right).
struct Probe {
  ReplyReceiver<Answer> reply;
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);

  // Waits for the answer (with a guard time). nullopt when none came.
  std::optional<Answer> Await() {
    ReplyWait<Answer> w = reply.Wait({}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (w.status != ReplyStatus::kReplied) return std::nullopt;
    return std::move(w.value);
  }
};

// A local request: Run notes "<name> runs", calls `during` (if any), notes "<name> done"
// and replies 0.
class FakeLocal final : public quor::dispatch::LocalRequest {
 public:
  static std::pair<std::unique_ptr<FakeLocal>, Probe> Make(std::string name, Journal& j,
                                                             std::function<void()> during = {}) {
    auto [sender, receiver] = MakeReply<Answer>();
    Probe p{std::move(receiver)};
    auto r = std::unique_ptr<FakeLocal>(new FakeLocal(std::move(name), j, std::move(during), std::move(sender), p.answers));
    return {std::move(r), std::move(p)};
  }
  std::string Name() const override { return name_; }
  void Run(const quor::dispatch::DispatcherInternal&) override {
    j_.Add(name_ + " runs");
    if (during_) during_();
    j_.Add(name_ + " done");
    Reply(0);
  }
  void Refuse(const Error& err) override {
    j_.Add(name_ + " refused: " + err.Text());
    Reply(Fail(err));
  }

 private:
  FakeLocal(std::string name, Journal& j, std::function<void()> during, ReplySender<Answer> s,
            std::shared_ptr<std::atomic<int>> answers)
      : name_(std::move(name)), j_(j), during_(std::move(during)), sender_(std::move(s)), answers_(std::move(answers)) {}
  void Reply(Answer a) {
    ++*answers_;
    sender_.Send(std::move(a));
  }
  std::string name_;
  Journal& j_;
  std::function<void()> during_;
  ReplySender<Answer> sender_;
  std::shared_ptr<std::atomic<int>> answers_;
};

// One server outcome of a remote request's attempt.
struct Outcome {
  std::optional<Error> transportError;  // set: TransportRequest fails with it
  int status = 200;
  std::string retryAfter;  // a Retry-After header value; empty: none
  std::string body;

  static Outcome Status(int code, std::string body = {}) { return {std::nullopt, code, {}, std::move(body)}; }
  static Outcome RetryAfter(std::string seconds) { return {std::nullopt, 503, std::move(seconds), {}}; }
  static Outcome TransportError(Error e) { return {std::move(e), 0, {}, {}}; }
};

inline const char* StatusText(int code) {
  switch (code) {
    case 200: return "200 OK";
    case 409: return "409 Conflict";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    default: return "000 Unknown";
  }
}

// How a FakeRemote plays: one outcome per attempt (the last one repeats).
struct RemoteScript {
  RemoteScript(std::initializer_list<Outcome> o = {Outcome::Status(200)}, bool read = true)
      : outcomes(o), localRead(read) {}
  std::deque<Outcome> outcomes;
  bool localRead;                    // false: LocalRead replies an error and returns false
  std::function<void()> duringWrite;  // runs inside LocalWrite, if set
};

// A remote request played from a script of outcomes, one per attempt (the last one repeats).
// Notes "<name> LocalRead", "<name> Transport", "<name> LocalWrite <status>" and "<name>
// ServerError: <text>". `localRead` false makes LocalRead reply an error and return false.
// `duringWrite`, if set, runs inside LocalWrite.
class FakeRemote final : public quor::dispatch::RemoteRequest {
 public:
  using Script = RemoteScript;

  static std::pair<std::unique_ptr<FakeRemote>, Probe> Make(std::string name, Journal& j, Script script = {}) {
    auto [sender, receiver] = MakeReply<Answer>();
    Probe p{std::move(receiver)};
    auto r = std::unique_ptr<FakeRemote>(
        new FakeRemote(std::move(name), j, std::move(script), std::move(sender), p.answers));
    return {std::move(r), std::move(p)};
  }

  bool LocalRead(const quor::dispatch::DispatcherInternal&) override {
    j_.Add(name_ + " LocalRead");
    if (!script_.localRead) {
      Reply(Fail("LocalRead failed"));
      return false;
    }
    return true;
  }
  void LocalWrite(const quor::dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    j_.Add(name_ + " LocalWrite " + std::to_string(reply.StatusCode));
    if (script_.duringWrite) script_.duringWrite();
    Reply(reply.StatusCode);
  }
  std::string Name() const override { return name_; }
  void ServerError(const quor::dispatch::DispatcherInternal&, const Error& err) override {
    j_.Add(name_ + " ServerError: " + err.Text());
    Reply(Fail(err));
  }
  Result<apptypes::HTTPResponse> TransportRequest(const quor::dispatch::DispatcherInternal&) override {
    j_.Add(name_ + " Transport");
    Outcome o = script_.outcomes.front();
    if (script_.outcomes.size() > 1) script_.outcomes.pop_front();
    if (o.transportError) return Fail(*o.transportError);
    apptypes::HTTPResponse reply;
    reply.StatusCode = o.status;
    reply.Status = StatusText(o.status);
    if (!o.retryAfter.empty()) reply.Headers["Retry-After"] = {o.retryAfter};
    reply.Body = apptypes::NewBytesBody(o.body);
    return reply;
  }

 private:
  FakeRemote(std::string name, Journal& j, Script script, ReplySender<Answer> s,
             std::shared_ptr<std::atomic<int>> answers)
      : name_(std::move(name)), j_(j), script_(std::move(script)), sender_(std::move(s)), answers_(std::move(answers)) {}
  void Reply(Answer a) {
    ++*answers_;
    sender_.Send(std::move(a));
  }
  std::string name_;
  Journal& j_;
  Script script_;
  ReplySender<Answer> sender_;
  std::shared_ptr<std::atomic<int>> answers_;
};

}  // namespace quor::testing::dispatch
