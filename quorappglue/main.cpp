// quorappglue: the back end of the messenger. Started by the front end as a child
// process; prints one start line with its access token and port on standard output and
// then serves the front end over HTTP on 127.0.0.1 until it is interrupted, terminated or
// its parent process has gone away.
//
// Usage: quorappglue [port [log directory]]   (port "8080" by default; "0" lets the
// system choose, and the start line reports the port bound)
//
// Limits, read once at start from the environment; the front end sets none, tests set
// them short. A value that is not a positive decimal number, or that is out of range (more
// than its type holds; for a wait, more than a hundred years, 3155760000000 ms), is ignored
// with a warning.
//   QUORAPPGLUE_LOG_VALUE_BYTES   length at which a value from outside (a method name, an
//                                 error text) is cut in a log line (4096)
//   QUORAPPGLUE_MAX_CONNECTIONS   connections served at once (512); never more than half
//                                 the open-file limit read at start, less 128 kept for the
//                                 rest of the process
//   QUORAPPGLUE_BODY_BUDGET_BYTES bytes of request bodies being read at once, across all
//                                 connections (268435456)
//   QUORAPPGLUE_HEAD_TIMEOUT_MS   wait for the rest of a request head after its first
//                                 byte (30000)
//   QUORAPPGLUE_BODY_TIMEOUT_MS   wait for a request body after its head (30000), and
//   QUORAPPGLUE_BODY_MIN_RATE     beyond it, as long as the bytes that came would take
//                                 at this many bytes a second (1048576)
//   QUORAPPGLUE_REPLY_TIMEOUT_MS  wait for a reply or websocket message to be sent
//                                 (30000), and beyond it, as long as the bytes sent
//   QUORAPPGLUE_REPLY_MIN_RATE    would take at this many bytes a second (1048576)
//   QUORAPPGLUE_IDLE_TIMEOUT_MS   wait for the first byte of a request on an open
//                                 connection (120000)
//   QUORAPPGLUE_FIRST_MESSAGE_TIMEOUT_MS
//                                 wait for the first message of a "/notify" connection
//                                 (30000)
// A call in progress is never timed.

#include "quorapp/app/app.h"
#include "quorapp/storage/bestpossible/bestpossible.h"
#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/http_server.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/glue/session_registry.h"
#include "quorappglue/log_rotation/log_rotation.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorlib/chan/signal.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/token/token.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/secret.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace quor;

constexpr auto kParentWatchInterval = std::chrono::seconds(5);

// The one-shot stop request: raised by the first of SIGINT, SIGTERM and the parent watch.
class StopRequest {
 public:
  // Raises the request; `signal_name` is empty when the parent watch raised it. Later
  // calls have no effect.
  void Raise(std::string signal_name) {
    {
      std::lock_guard lock(mu_);
      if (cause_) return;
      cause_ = std::move(signal_name);
    }
    raised_.Close();
  }
  // Waits for the request; returns the signal's name, or empty for the parent watch.
  std::string Wait() {
    raised_.Wait();
    std::lock_guard lock(mu_);
    return *cause_;
  }
  // Waits for the request at most `d`; true when it has been raised.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    return raised_.Wait({}, std::chrono::steady_clock::now() + d) == SignalWait::kClosed;
  }

 private:
  std::mutex mu_;  // guards cause_
  std::optional<std::string> cause_;
  Signal raised_;  // closed once cause_ is set
};

// A task of the entry: a thread with a name (as ps and debuggers show it), joined by its
// owner with Join on the way out. The process ends with _exit, so a task that is not
// joined never holds the end up.
class Task {
 public:
  // Starts `body` on a new thread named `name` (at most 15 characters).
  Task(const char* name, std::function<void()> body)
      : thread_([name, body = std::move(body)] {
          pthread_setname_np(pthread_self(), name);
          body();
        }) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Sends `sig` to the task's thread, whether it is still running or has ended unjoined.
  void Kill(int sig) { pthread_kill(thread_.native_handle(), sig); }
  // Waits for the task to end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The longest wait a limit may set, far within what the steady clock holds beside its own
// reading: a deadline is the clock's time now plus the wait, in nanoseconds.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 36525);  // 100 years

// The largest value a limit of type T may take: what T holds, for a wait kLongestWait.
template <class T>
constexpr uint64_t LargestLimit() {
  if constexpr (std::is_integral_v<T>) {
    return std::numeric_limits<T>::max();
  } else {
    return static_cast<uint64_t>(std::chrono::duration_cast<T>(kLongestWait).count());
  }
}

// The limits of the usage above that the environment overrides; each override is logged.
class Limits {
 public:
  // Reads `name` into `value` when it is set.
  template <class T>
  void Read(const char* name, T& value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    uint64_t n = 0;
    std::string_view t(text);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size() || n == 0) {
      notes_.push_back(Sprintf("warning: ignoring %s=%s: not a positive number", name,
                               quorlog::CutValue(t, 64).c_str()));
      return;
    }
    constexpr uint64_t kLargest = LargestLimit<T>();
    if (n > kLargest) {
      notes_.push_back(Sprintf("warning: ignoring %s=%s: out of range (at most %llu)", name,
                               quorlog::CutValue(t, 64).c_str(),
                               static_cast<unsigned long long>(kLargest)));
      return;
    }
    if constexpr (std::is_integral_v<T>) {
      value = static_cast<T>(n);
    } else {
      value = T(static_cast<typename T::rep>(n));
    }
    notes_.push_back(Sprintf("debug: %s=%llu", name, static_cast<unsigned long long>(n)));
  }
  // Logs what was read; once the log has its directory.
  void LogNotes() const {
    for (const std::string& note : notes_) quorlog::Log(note);
  }

 private:
  std::vector<std::string> notes_;
};

// Closes the log and ends the process at once: tasks still running (requests in progress,
// the sessions' background tasks) end with it.
[[noreturn]] void Exit(int status) {
  log_rotation::Close();
  std::fflush(stdout);
  _exit(status);
}

[[noreturn]] void Fatal(const std::string& line) {
  quorlog::Log(line);
  Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The parent is read first of all: a parent that goes away while we start up (even right
  // after reading the start line) must still be noticed by the parent watch.
  const pid_t parent = ::getppid();
  // A peer that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by the signal task below; blocked in every task before
  // the first one starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (argc > 2) log_rotation::SetLogdir(argv[2]);
  std::string port = argc > 1 ? argv[1] : "8080";

  Limits limits;
  size_t log_value_bytes = quorlog::kMaxValueBytes;
  limits.Read("QUORAPPGLUE_LOG_VALUE_BYTES", log_value_bytes);
  quorlog::SetMaxValueBytes(log_value_bytes);
  glue::ServerLimits server_limits;
  limits.Read("QUORAPPGLUE_MAX_CONNECTIONS", server_limits.max_connections);
  limits.Read("QUORAPPGLUE_BODY_BUDGET_BYTES", server_limits.body_budget);
  limits.Read("QUORAPPGLUE_HEAD_TIMEOUT_MS", server_limits.head_timeout);
  limits.Read("QUORAPPGLUE_BODY_TIMEOUT_MS", server_limits.body_timeout);
  limits.Read("QUORAPPGLUE_BODY_MIN_RATE", server_limits.body_min_rate);
  limits.Read("QUORAPPGLUE_REPLY_TIMEOUT_MS", server_limits.reply_timeout);
  limits.Read("QUORAPPGLUE_REPLY_MIN_RATE", server_limits.reply_min_rate);
  limits.Read("QUORAPPGLUE_IDLE_TIMEOUT_MS", server_limits.idle_timeout);
  limits.Read("QUORAPPGLUE_FIRST_MESSAGE_TIMEOUT_MS", server_limits.first_message_timeout);
  limits.LogNotes();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    server_limits.max_connections =
        glue::ConnectionsWithin(server_limits.max_connections, files.rlim_cur);
  }

  Result<token::Token> drawn = token::New();
  if (!drawn) Fatal("Unable to create authentication token");
  std::string instance_token = util::Base64Std(token::View(*drawn));
  util::Zero(std::span<uint8_t>(drawn->data(), drawn->size()));

  const glue::MethodTable methods = glue::dispatchRunners();
  // Each session's application object, over the best-possible account secret storage.
  glue::SessionRegistry sessions([]() -> Result<std::shared_ptr<quorapp::QuorApp>> {
    QUOR_TRY_ASSIGN(std::shared_ptr<storage::AccountSecretStorage> secrets,
                    storage::bestpossible::New());
    return quorapp::New(std::move(secrets));
  });
  glue::RpcEndpoint endpoint(methods, instance_token, sessions);

  Result<stoppable_listener::StoppableListener> listener =
      stoppable_listener::StoppableListener::Listen(port);
  if (!listener) Fatal("listen failed: " + listener.error().Text());

  // The start line is the only place the token is ever written.
  std::printf("{\"token\":\"%s\", \"port\":\"%d\"}\n", instance_token.c_str(), listener->Port());
  std::fflush(stdout);
  util::Zero(instance_token);
  quorlog::Logf("debug: http: serving at most %zu connections at once",
                server_limits.max_connections);

  StopRequest stop;
  // Takes the first SIGINT or SIGTERM. On the way out it is woken with a SIGTERM of its
  // own, which finds the request raised already.
  Task signals("signals", [&stop, stop_signals] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    stop.Raise(sig == SIGINT ? "interrupt" : "terminated");
  });

  glue::HttpServer server(endpoint, server_limits);
  Task serving("serving", [&] {
    Error err = server.Serve(*listener);
    if (!(err == stoppable_listener::StoppedError())) Fatal("serve failed: " + err.Text());
  });

  Task parent_watch("parent-watch", [&stop, parent] {
    while (!stop.WaitFor(kParentWatchInterval)) {
      if (::getppid() != parent) {
        quorlog::Log("debug: Parent process is no longer running");
        stop.Raise("");
        return;
      }
    }
  });

  std::string signal_name = stop.Wait();
  if (!signal_name.empty()) quorlog::Logf("debug: Received signal: %s", signal_name.c_str());

  listener->Stop();
  serving.Join();
  // The log's last line, whatever the sessions' tasks still log until the process ends.
  quorlog::CloseSinkAfter("debug: Exit");
  parent_watch.Join();
  signals.Kill(SIGTERM);
  signals.Join();
  Exit(0);
}
