#pragma once

// The common shape of the operations that run on the account's dispatcher: a request
// record owns the one-shot reply of its one typed result; the facade puts the record into
// the local request pool or the remote request manager and waits for that reply (or for
// the object's halt: Halting).
//
// An operation's record derives from LocalRequestOf<T> or RemoteRequestOf<T>, where T is
// its result (void for success alone), and replies with Reply exactly once on every way
// through its steps. A record the dispatcher drops unanswered abandons its reply, which the
// facade also reports as Halting.

#include "quorapp/app/app_impl.h"
#include "quorapp/dispatch/requests.h"
#include "quorlib/chan/reply.h"
#include "quorlib/quorerr/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quor::quorapp {

template <class T>
using ReplyChan = ReplySender<Result<T>>;

template <class T>
class LocalRequestOf : public dispatch::LocalRequest {
 public:
  using ResultType = T;
  explicit LocalRequestOf(ReplyChan<T> reply) : replyChan(std::move(reply)) {}
  void Refuse(const Error& err) override { Reply(Fail(err)); }

 protected:
  void Reply(Result<T> value) { replyChan.Send(std::move(value)); }
  ReplyChan<T> replyChan;
};

template <class T>
class RemoteRequestOf : public dispatch::RemoteRequest {
 public:
  using ResultType = T;
  explicit RemoteRequestOf(ReplyChan<T> reply) : replyChan(std::move(reply)) {}
  // Replies the error unchanged.
  void ServerError(const dispatch::DispatcherInternal&, const Error& err) override {
    Reply(Fail(err));
  }

 protected:
  void Reply(Result<T> value) { replyChan.Send(std::move(value)); }
  ReplyChan<T> replyChan;
};

// The facade of a local request: makes the reply and the record (`make` gets the reply's
// sending end and returns the record), puts the record into the pool and waits. Fails with
// "<name> failed: no account is open" before an account is open.
template <class Request, class Make>
Result<typename Request::ResultType> SubmitLocal(quorAppImpl& app, std::string_view name,
                                                 Make make) {
  using T = typename Request::ResultType;
  QUOR_TRY_ASSIGN(auto dispatcher, app.dispatcherFor(name));
  auto [sender, receiver] = MakeReply<Result<T>>();
  dispatcher->localRequestPool().Put(std::unique_ptr<dispatch::LocalRequest>(make(std::move(sender))));
  return app.AwaitReply(std::move(receiver));
}

// The same for a remote request, through the remote request manager.
template <class Request, class Make>
Result<typename Request::ResultType> SubmitRemote(quorAppImpl& app, std::string_view name,
                                                  Make make) {
  using T = typename Request::ResultType;
  QUOR_TRY_ASSIGN(auto dispatcher, app.dispatcherFor(name));
  auto [sender, receiver] = MakeReply<Result<T>>();
  dispatcher->remoteRequestManager().Put(
      std::unique_ptr<dispatch::RemoteRequest>(make(std::move(sender))));
  return app.AwaitReply(std::move(receiver));
}

}  // namespace quor::quorapp
