#include "quorapp/dispatch/request_pool.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/channel.h"
#include "quorlib/chan/task.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorlog/log.h"

namespace quor::dispatch {

namespace {

class RequestPool final : public LocalRequestPool {
 public:
  RequestPool(std::stop_token halt, std::shared_ptr<const DispatcherInternal> internal)
      : halt_(std::move(halt)), internal_(std::move(internal)), queue_(kRequestPoolQueueCapacity) {}

  ~RequestPool() override {
    for (std::thread& m : members_) m.join();
    RefuseQueued();  // also what was put while no member ever ran
  }

  void Pause() override {
    std::unique_lock lock(mu_);
    ++closers_;
    quorlog::Logf("debug: %s: waiting for pool members to stop", "Pause");
    idle_.wait(lock, [&] { return running_ == 0; });
    quorlog::Logf("debug: %s: done", "Pause");
  }

  void Put(std::unique_ptr<LocalRequest> request) override {
    // Checked first: a send on a queue with room succeeds even after halt, and the members
    // may all be busy finishing what they run.
    if (halt_.stop_requested() || queue_.Send(request, halt_) != SendStatus::kSent) {
      request->Refuse(quorapperr::Halting);
    }
  }

  void Start() override {
    {
      std::lock_guard lock(mu_);
      if (closers_ > 0) --closers_;
    }
    gate_.notify_all();
    quorlog::Logf("debug: %s: starting RequestPool of size %d", "requestpool Start", kRequestPoolSize);
    std::call_once(membersStarted_, [this] {
      for (int i = 1; i <= kRequestPoolSize; ++i) {
        std::string name = Sprintf("pool-%03d", i);
        members_.push_back(StartTask(name, [this, name] { Member(name); }));
      }
    });
  }

 private:
  void Member(const std::string& name) {
    const char* me = name.c_str();
    quorlog::Logf("debug: %s: starts", me);
    for (;;) {
      if (halt_.stop_requested()) {
        quorlog::Logf("debug: %s: haltChan is closed", me);
        break;
      }
      Received<std::unique_ptr<LocalRequest>> r = queue_.ReceiveOrWake({halt_});
      if (r.woke == Woke::kSignal) {
        quorlog::Logf("debug: %s: haltChan is closed", me);
        break;
      }
      if (r.woke == Woke::kClosed) {
        quorlog::Logf("debug: %s: requestPoolChan is closed", me);
        break;
      }
      std::unique_ptr<LocalRequest> request = std::move(*r.value);
      if (!EnterGate()) {
        request->Refuse(quorapperr::Halting);
        quorlog::Logf("debug: %s: haltChan is closed", me);
        break;
      }
      quorlog::Logf("debug: %s: Run(%s)", me, request->Name().c_str());
      request->Run(*internal_);
      request.reset();
      LeaveGate();
    }
    RefuseQueued();
    quorlog::Logf("debug: %s: ends", me);
  }

  // Waits until the gate is open and counts this member as running; false (and not
  // counted) when halt comes first.
  bool EnterGate() {
    std::unique_lock lock(mu_);
    gate_.wait(lock, halt_, [&] { return closers_ == 0; });
    if (halt_.stop_requested()) return false;
    ++running_;
    return true;
  }

  void LeaveGate() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }

  // After halt: closes the queue, so that later Puts are refused by it, and refuses what
  // it still holds. Any member may do it; each request is refused once.
  void RefuseQueued() {
    queue_.Close();
    while (std::optional<std::unique_ptr<LocalRequest>> r = queue_.TryReceive()) {
      (*r)->Refuse(quorapperr::Halting);
    }
  }

  const std::stop_token halt_;
  const std::shared_ptr<const DispatcherInternal> internal_;
  Channel<std::unique_ptr<LocalRequest>> queue_;

  std::mutex mu_;  // guards closers_ and running_
  std::condition_variable_any gate_;  // closers_ dropped (members wait on it, with halt)
  std::condition_variable_any idle_;  // running_ dropped to 0 (Pause waits on it)
  // The gate is open when no Pause is in force: each Pause counts one up, each Start one
  // down. Closed until the first Start.
  int closers_ = 1;
  int running_ = 0;  // members running a request

  std::once_flag membersStarted_;
  std::vector<std::thread> members_;  // written once, by the first Start
};

}  // namespace

std::unique_ptr<LocalRequestPool> NewRequestPool(std::stop_token halt,
                                                 std::shared_ptr<const DispatcherInternal> internal) {
  return std::make_unique<RequestPool>(std::move(halt), std::move(internal));
}

}  // namespace quor::dispatch
