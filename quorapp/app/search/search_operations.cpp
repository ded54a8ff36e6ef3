// The asynchronous search operations of the application object: each leases a worker of
// the account's local request pool for its whole call (genericLocalRequest) and calls the
// object's search manager on the caller's task.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_lease.h"
#include "quorapp/dispatch/requests.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/handover.h"
#include "quorlib/chan/signal.h"
#include "quorlib/util/scope_exit.h"

#include <memory>
#include <string>
#include <utility>

namespace quor::quorapp {

namespace {

// What the caller and the worker share of one lease.
struct LeaseState {
  // Carries the worker's context to the caller; closed by a caller that gives up, and by
  // the pool's refusal after halt.
  Handover<const dispatch::DispatcherInternal*> dispatcherChan;
  // Closed by the release.
  Signal done;
};

// The lease request (genericLocalRequestHelper).
class genericLocalRequestHelper final : public dispatch::LocalRequest {
 public:
  genericLocalRequestHelper(std::shared_ptr<LeaseState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  // Runs on a pool worker: hands the address of the worker's context to the waiting caller, then
  // keeps the worker blocked until the release. The pointer is borrowed, so the caller may use it
  // only until it releases.
  void Run(const dispatch::DispatcherInternal& internal) override {
    const dispatch::DispatcherInternal* p = &internal;
    // A failed send means the channel was closed. Nobody would then close done, so waiting for it
    // would hold the worker for good.
    if (state_->dispatcherChan.Send(p) != SendStatus::kSent) return;  // the caller has gone
    state_->done.Wait();
  }

  // Called in place of Run: the close wakes the caller without a value, which genericLocalRequest
  // answers with Halting, whatever error came here.
  void Refuse(const Error&) override { state_->dispatcherChan.Close(); }

 private:
  // Shared, because a caller that gives up can return while this request still sits in the pool's
  // queue.
  std::shared_ptr<LeaseState> state_;
  std::string name_;
};

}  // namespace

Result<LocalLease> genericLocalRequest(quorAppImpl& app, std::string_view name) {
  QUOR_TRY_ASSIGN(auto dispatcher, app.dispatcherFor(name));
  std::stop_token halt = app.HaltToken();
  // After halt the answer comes at once, with no request queued.
  if (halt.stop_requested()) return Fail(quorapperr::Halting);
  auto state = std::make_shared<LeaseState>();
  // The request gets its own copy of the name, since a string_view may not live as long as a
  // queued request.
  dispatcher->localRequestPool().Put(
      std::make_unique<genericLocalRequestHelper>(state, std::string(name)));
  // Blocks until a worker sends its context, the channel is closed or halt is requested. With all
  // workers leased, halt is what ends the wait.
  Received<const dispatch::DispatcherInternal*> got = state->dispatcherChan.ReceiveOrWake({halt});
  if (got.woke != Woke::kValue) {
    // Makes a later Send fail, so a worker that still picks up the request returns at once.
    state->dispatcherChan.Close();
    return Fail(quorapperr::Halting);
  }
  // The worker stays in Run until this function is called. Capturing the state by value keeps the
  // signal alive for it.
  return LocalLease{*got.value, [state] { state->done.Close(); }};
}

search::Overview quorAppImpl::StartSearch(const std::string& search_id, const std::string& url,
                                          const search::SearchOptions& options) {
  auto lease = genericLocalRequest(*this, "StartSearch");
  if (!lease) return search::OverviewWithoutSearch(lease.error().Text());
  // Runs after the return value is built, so the worker's context stays valid for the whole
  // manager call.
  util::ScopeExit release(lease->release);
  return search_.StartSearch(lease->internal->Backend, search_id, url, options);
}

search::Overview quorAppImpl::PollSearch(const std::string& search_id) {
  // The context is not used here, but the lease still counts: a poll waits while every worker is
  // taken.
  auto lease = genericLocalRequest(*this, "PollSearch");
  if (!lease) return search::OverviewWithoutSearch(lease.error().Text());
  util::ScopeExit release(lease->release);
  return search_.PollSearch(search_id);
}

void quorAppImpl::DestroySearch(const std::string& search_id) {
  auto lease = genericLocalRequest(*this, "DestroySearch");
  // There is no answer to carry the error, so a failed lease leaves the search untouched.
  if (!lease) return;
  util::ScopeExit release(lease->release);
  search_.DestroySearch(search_id);
}

search::MessageResults quorAppImpl::SearchMessageResults(const std::string& search_id,
                                                         const std::string& org_id,
                                                         const std::string& channel_id,
                                                         search::SumT start, search::SumT stop) {
  auto lease = genericLocalRequest(*this, "SearchMessageResults");
  if (!lease) return search::MessageResults{lease.error().Text(), {}};
  util::ScopeExit release(lease->release);
  return search_.SearchMessageResults(search_id, org_id, channel_id, start, stop);
}

search::MessageContext quorAppImpl::SearchMessageContext(const std::string& search_id,
                                                         const std::string& channel_id,
                                                         const std::string& message_id,
                                                         int64_t before, int64_t after) {
  auto lease = genericLocalRequest(*this, "SearchMessageContext");
  if (!lease) return search::MessageContext{lease.error().Text(), {}, {}};
  util::ScopeExit release(lease->release);
  return search_.SearchMessageContext(search_id, channel_id, message_id, before, after);
}

}  // namespace quor::quorapp
