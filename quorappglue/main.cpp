// quorappglue: the back end of the messenger. Started by the front end as a child
// process; prints one start line with its access token and port on standard output and
// then serves the front end over HTTP on 127.0.0.1 until it is interrupted, terminated or
// its parent process has gone away.
//
// Usage: quorappglue [port [log directory]]   (port "8080" by default; "0" lets the
// system choose, and the start line reports the port bound)

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quorappglue/glue/dispatch_runners.h"
#include "quorappglue/glue/http_server.h"
#include "quorappglue/glue/rpc_endpoint.h"
#include "quorappglue/log_rotation/log_rotation.h"
#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/token/token.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/secret.h"

namespace {

using namespace quor;

constexpr auto kParentWatchInterval = std::chrono::seconds(5);

// The one-shot stop request: raised by the first of SIGINT, SIGTERM and the parent watch.
class StopRequest {
 public:
  // Raises the request; `signal_name` is empty when the parent watch raised it. Later
  // calls have no effect.
  void Raise(std::string signal_name) {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = std::move(signal_name);
    raised_.notify_all();
  }
  // Waits for the request; returns the signal's name, or empty for the parent watch.
  std::string Wait() {
    std::unique_lock lock(mu_);
    raised_.wait(lock, [&] { return cause_.has_value(); });
    return *cause_;
  }

 private:
  std::mutex mu_;  // guards cause_
  std::condition_variable raised_;
  std::optional<std::string> cause_;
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

  Result<token::Token> drawn = token::New();
  if (!drawn) Fatal("Unable to create authentication token");
  std::string instance_token = util::Base64Std(token::View(*drawn));
  util::Zero(std::span<uint8_t>(drawn->data(), drawn->size()));

  const glue::MethodTable methods = glue::dispatchRunners();
  glue::RpcEndpoint endpoint(methods, instance_token);

  Result<stoppable_listener::StoppableListener> listener = stoppable_listener::StoppableListener::Listen(port);
  if (!listener) Fatal("listen failed: " + listener.error().Text());

  // The start line is the only place the token is ever written.
  std::printf("{\"token\":\"%s\", \"port\":\"%d\"}\n", instance_token.c_str(), listener->Port());
  std::fflush(stdout);
  util::Zero(instance_token);

  StopRequest stop;
  std::thread([&stop, stop_signals] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    stop.Raise(sig == SIGINT ? "interrupt" : "terminated");
  }).detach();

  glue::HttpServer server(endpoint);
  std::mutex serving_mu;  // guards serving
  std::condition_variable serving_done;
  bool serving = true;
  std::thread([&] {
    Error err = server.Serve(*listener);
    if (!(err == stoppable_listener::StoppedError())) Fatal("serve failed: " + err.Text());
    std::lock_guard lock(serving_mu);
    serving = false;
    serving_done.notify_all();
  }).detach();

  std::thread([&stop, parent] {
    for (;;) {
      std::this_thread::sleep_for(kParentWatchInterval);
      if (::getppid() != parent) {
        quorlog::Log("debug: Parent process is no longer running");
        stop.Raise("");
        return;
      }
    }
  }).detach();

  std::string signal_name = stop.Wait();
  if (!signal_name.empty()) quorlog::Logf("debug: Received signal: %s", signal_name.c_str());

  listener->Stop();
  {
    std::unique_lock lock(serving_mu);
    serving_done.wait(lock, [&] { return !serving; });
  }
  quorlog::Log("debug: Exit");
  Exit(0);
}
