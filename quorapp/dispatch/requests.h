#pragma once

// The request interfaces of the dispatcher. Every store or server operation of an account
// is a record implementing one of them; the dispatcher owns the record from Put until it is
// done with it, and the record sends exactly one reply to its caller (through its own
// ReplySender, which never waits).

#include <string>

#include "quorapp/dispatch/dispatcher_internal.h"
#include "quorapp/types/http_response.h"
#include "quorlib/quorerr/error.h"

namespace quor::dispatch {

// A request that only reads the local store; runs on a member of the local request pool,
// up to three at a time.
class LocalRequest {
 public:
  virtual ~LocalRequest() = default;
  // The operation's name, for log lines ("Ping", "AccountPreferences", ...).
  virtual std::string Name() const = 0;
  // Does the whole work and sends the one reply.
  virtual void Run(const DispatcherInternal& internal) = 0;
  // Sends `err` as the one reply instead of running: the pool calls it for a request it
  // will never run, once the account halts (quorapperr::Halting).
  virtual void Refuse(const Error& err) = 0;
};

// A request that changes state on the server and then in the local store; runs on the
// remote request manager, one at a time, in the order of Put. The manager calls LocalRead,
// then (when it returns true) TransportRequest, then exactly one of ServerError and
// LocalWrite; after an HTTP 503 reply it runs the whole sequence again later.
class RemoteRequest {
 public:
  virtual ~RemoteRequest() = default;
  // Reads the store and prepares what is to be sent, afresh on every call (it runs again
  // on every retry). False when it has already replied (with an error) and nothing more
  // is to be done.
  virtual bool LocalRead(const DispatcherInternal& internal) = 0;
  // Handles every reply but 500 and 503 and sends the one reply. Runs while no local
  // request runs.
  virtual void LocalWrite(const DispatcherInternal& internal, apptypes::HTTPResponse reply) = 0;
  // The operation's name, for log lines.
  virtual std::string Name() const = 0;
  // Sends `err` as the one reply. Also how a request the manager will never finish is
  // answered once the account halts (quorapperr::Halting).
  virtual void ServerError(const DispatcherInternal& internal, const Error& err) = 0;
  // Sends what LocalRead prepared through internal.Transporter; the reply of any status,
  // or the transport's error. Does not reply to the caller.
  virtual Result<apptypes::HTTPResponse> TransportRequest(const DispatcherInternal& internal) = 0;
};

// A local write run while neither local nor remote requests run. No operation is one yet.
class Notification {
 public:
  virtual ~Notification() = default;
  virtual void LocalWrite(const DispatcherInternal& internal) = 0;
  virtual std::string Name() const = 0;
};

}  // namespace quor::dispatch
