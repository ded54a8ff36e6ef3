#pragma once

// The transporter of an application object: the only way the application layer sends
// requests that need the device session. Foreground tasks (every server action, one at a
// time, in order) go to handler 0; background tasks (the long poll and its acknowledgement)
// to handlers 1 to 3. A handler makes sure the session is open and the device
// authenticated before each request, retries after transport failures every 3 s, and resets
// the session when the server reports it invalid.

#include "quorapp/quorapphttp/http_task.h"
#include "quorapp/quorapphttp/transport/session_manager.h"
#include "quorapp/types/http_header.h"
#include "quorapp/types/http_response.h"
#include "quorlib/chan/any_of.h"
#include "quorlib/chan/channel.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/reply.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorerr/error.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quor::transport {

struct HTTPTaskArgs;  // http_task_args.h

// The retry delay of the handlers after a transport failure.
inline constexpr std::chrono::seconds kDefaultRetryDelay{3};
// Room in each task queue.
inline constexpr size_t kTaskQueueCapacity = 1024;

// The session part of the transporter, handed to the upload and download managers.
class TransporterSession {
 public:
  virtual ~TransporterSession() = default;
  virtual void AssumeAuthenticated() = 0;
  // See SessionManager::Authenticate.
  virtual Result<void> Authenticate(std::stop_token halt, std::stop_token pause) = 0;
  // A copy of the token while the session is active.
  virtual std::optional<util::SecretBytes> GetSessionToken() = 0;
  // Decodes `text` as standard base64 and replaces the token; on a decode failure
  // ("base64.StdEncoding.Decode failed: %s") the token is unchanged.
  virtual Result<void> SetSessionToken(std::string_view text) = 0;
  virtual SessionWaitChan WaitForSession() = 0;
};

// The one result of a task: the reply (its body closed by the caller) or an error.
using TaskResult = Result<apptypes::HTTPResponse>;

class Transporter : public TransporterSession {
 public:
  // Makes the session manager (its loop starts at once), both queues, and starts the four
  // handlers. `halt` ends everything; all waits run on `clock`. The destructor stops the
  // handlers and the session loops and joins them; callers still waiting get Halting.
  static std::unique_ptr<Transporter> New(std::stop_token halt, std::shared_ptr<Clock> clock);
  ~Transporter() override;
  Transporter(const Transporter&) = delete;
  Transporter& operator=(const Transporter&) = delete;

  void AssumeAuthenticated() override;
  Result<void> Authenticate(std::stop_token halt, std::stop_token pause) override;
  std::optional<util::SecretBytes> GetSessionToken() override;
  Result<void> SetSessionToken(std::string_view text) override;
  SessionWaitChan WaitForSession() override;
  void SetAuthenticationFactory(AuthenticationFactory factory);

  // Queues a request on the foreground (or background) queue, waiting while it is full, and
  // returns the receiver of its one result. Errors handed on are session refusals ("Must
  // Upgrade", "This device is deauthorized", "Lock"), errors of a session reset, the error
  // that stopped the session for good, Halting on halt and, on Pause, an error whose text
  // contains "request canceled" for a request that has not been sent or is in flight on
  // the portable client (the native client lets a request in flight finish, and its reply
  // is handed on).
  ReplyReceiver<TaskResult> ForegroundTaskAsync(std::vector<apptypes::HTTPHeader> headers,
                                                std::string method, std::string uri,
                                                std::optional<Bytes> body);
  ReplyReceiver<TaskResult> BackgroundTaskAsync(std::vector<apptypes::HTTPHeader> headers,
                                                std::string method, std::string uri,
                                                std::optional<Bytes> body);
  // The same, waiting for the result (Halting when the halt signal closes first).
  TaskResult ForegroundTask(std::vector<apptypes::HTTPHeader> headers, std::string method,
                            std::string uri, std::optional<Bytes> body);
  TaskResult BackgroundTask(std::vector<apptypes::HTTPHeader> headers, std::string method,
                            std::string uri, std::optional<Bytes> body);

  // Builds one request from `args` and runs it through ForegroundTask: the container
  // (args.Container, or a fresh one) gets the bucket and Event, the server hints the store
  // gathers for them (not when args.Action is true), the JSON fields and the ExtraHints;
  // it is sent as the body when it holds an event or a named field, otherwise no body is
  // sent. Headers: Org-Identifier, Channel-Identifier (when their hash ids are given), then
  // ExtraHeaders. A failure of these steps (gathering, a JSON encoding, no store when one
  // is needed) is returned as it is, and nothing is sent.
  TaskResult NewForegroundTask(const HTTPTaskArgs& args);

  // Closes the pause signal and waits until every handler has ended (on the native client
  // after its request in flight, if any, has finished); queued tasks wait for Resume. A
  // second Pause logs "error: Pause: attempt to Pause when Pause'd".
  void Pause();
  // Starts the four handlers with a new pause signal. Called only while paused.
  void Resume();
  // Ends the server session; the handlers run on until halt.
  void Shutdown();

  SessionManager& Session() { return *session_; }

 private:
  struct Task {
    quorapphttp::HTTPTask http;
    ReplySender<TaskResult> result;
  };
  using Queue = Channel<Task>;
  struct Handler;

  Transporter(std::stop_token halt, std::shared_ptr<Clock> clock);
  ReplyReceiver<TaskResult> Put(Queue& queue, std::vector<apptypes::HTTPHeader> headers,
                                std::string method, std::string uri, std::optional<Bytes> body);
  static TaskResult Await(ReplyReceiver<TaskResult> receiver, std::stop_token halt);
  void RunHandler(int number, Queue& queue, std::stop_token pause);
  // Ends the handler's task on its way out: Halting on halt, "request canceled" on pause.
  bool Serve(const std::string& name, Task& task, std::stop_token pause);

  std::stop_source own_stop_;
  std::unique_ptr<AnyOf> halt_any_;
  std::stop_token halt_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<SessionManager> session_;
  Queue foreground_{kTaskQueueCapacity};
  Queue background_{kTaskQueueCapacity};

  std::mutex mutex_;  // guards pause_, handlers_ and deauthorized_
  std::shared_ptr<Signal> pause_;
  std::vector<std::thread> handlers_;
  // Set when a handler ended on "This device is deauthorized": the tasks for its queue get
  // this error until Resume.
  std::optional<Error> deauthorized_[2];
};

// Whether `pause` has been closed, without waiting.
inline bool IsClosed(const std::stop_token& pause) { return pause.stop_requested(); }

}  // namespace quor::transport
