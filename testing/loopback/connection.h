#pragma once

// The transport of the loopback server: a listener on 127.0.0.1, a thread per connection,
// TLS or plain HTTP/1.1 with keep-alive, and the raw socket work of the scripted faults
// (closing before a byte, cutting a reply short, holding a connection). What to answer is
// the Handler's. Internal to the server.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "quorappglue/stoppable_listener/stoppable_listener.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/secret.h"
#include "testing/loopback/exchange.h"

namespace quor::loopback {

// What to do with one request.
struct Outcome {
  enum class Kind {
    kReply,     // write `reply`
    kDrop,      // close before any byte
    kTruncate,  // write the head of `reply` and `keep_body_bytes` of its body, then close
    kStall,     // hold the connection, unanswered, until the handler's stop
  };
  Kind kind = Kind::kReply;
  Reply reply;
  size_t keep_body_bytes = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The outcome for `request`; may block (held polls, delays). Called on connection
  // threads, several at once.
  virtual Outcome Serve(Request& request) = 0;
  // Returns once the server is stopping.
  virtual void WaitForStop() = 0;
};

// The certificate and key a TLS server presents.
struct TlsIdentity {
  std::string cert_pem;
  const util::SecretBytes* key_pem = nullptr;  // kept alive by the caller
};

class ConnectionServer {
 public:
  // `handler` outlives the server. TLS when `tls` is given.
  ConnectionServer(Handler& handler, std::optional<TlsIdentity> tls);
  // Stops, as Stop.
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses and starts accepting; returns the
  // port. Errors: the listener's, "tls: %s" for a certificate or key the TLS library refuses.
  Result<int> Start();
  // Stops accepting and closes the listening socket (later connections are refused), shuts
  // every connection down and joins every thread. The handler's blocking calls must have
  // been released first (its stop). Later calls do nothing.
  void Stop();

 private:
  struct Tls;  // the TLS context
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void ServeConnection(int fd, Conn& conn);
  template <class Stream>
  void ServeRequests(Stream& stream, bool tls);
  void JoinFinished();

  Handler& handler_;
  std::unique_ptr<Tls> tls_;
  std::optional<stoppable_listener::StoppableListener> listener_;
  std::thread accept_;
  std::mutex mu_;         // guards open_, conns_ and stopped_
  std::set<int> open_;    // sockets of the running connections
  std::list<Conn> conns_;
  bool stopped_ = false;
};

}  // namespace quor::loopback
