#include "quorapp/dispatch/remote_request_manager.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quorapp/dispatch/process_one_request.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/chan/channel.h"
#include "quorlib/chan/handover.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"

namespace quor::dispatch {

namespace {

constexpr const char* kComponent = "RemoteRequestManager";
constexpr const char* kTask = "remoteRequestManager";

enum class RetryStatus : uint8_t {
  kNone = 0,     // no retry pending
  kWaiting = 1,  // waiting for the retry delay
  kDue = 2,      // the retry is due
};

// The state of the request being retried after a 503 reply. The default value means that
// no retry is pending. Handed from the task to Pause, and from Start to the next task.
struct RetryData {
  RetryStatus retryStatus = RetryStatus::kNone;
  std::chrono::nanoseconds cumulativeRetryDelay{0};  // the current wait
  std::unique_ptr<RemoteRequest> retryRequest;
  int retryCount = 0;  // 503 replies received for retryRequest
  Timer retryDelay;    // fires once the current wait has passed
};

class RemoteManager final : public RemoteRequestManager {
 public:
  RemoteManager(std::stop_token halt, std::shared_ptr<const DispatcherInternal> internal, LocalRequestPool& pool,
                std::shared_ptr<Clock> clock)
      : halt_(std::move(halt)),
        internal_(std::move(internal)),
        pool_(pool),
        clock_(std::move(clock)),
        queue_(kRemoteRequestQueueCapacity) {}

  ~RemoteManager() override {
    std::unique_ptr<TaskRun> run;
    {
      std::lock_guard lock(lifecycle_);
      run = std::move(run_);
    }
    if (run) run->task.join();
    // A retry kept by a Pause that no Start followed, and what was put meanwhile.
    AnswerHalting(retryData_);
    AnswerQueued();
  }

  void Pause() override {
    quorlog::Logf("debug: %s: Pause: begin", kComponent);
    std::lock_guard lock(lifecycle_);
    if (run_) {
      run_->pause.Close();
      // The task hands its retry state over the next time it looks at pause, which is never
      // in the middle of a request; a task that ended on halt hands nothing.
      Received<RetryData> r = run_->retryDataChan.ReceiveOrWake({run_->ended.Token()});
      if (r.woke == Woke::kValue) retryData_ = std::move(*r.value);
      run_->task.join();
      run_.reset();
    }
    quorlog::Logf("debug: %s: Pause: complete", kComponent);
  }

  void Put(std::unique_ptr<RemoteRequest> request) override {
    quorlog::Logf("debug: %s: Put: %s", kComponent, request->Name().c_str());
    // Checked first: a send on a queue with room succeeds even after halt.
    if (halt_.stop_requested() || queue_.Send(request, halt_) != SendStatus::kSent) {
      request->ServerError(*internal_, quorapperr::Halting);
    }
  }

  void Start() override {
    std::lock_guard lock(lifecycle_);
    if (run_) quorlog::stdoutTagLogger(kComponent).Critical("Start while the task runs (Start without Pause)");
    run_ = std::make_unique<TaskRun>();
    quorlog::Logf("debug: %s: Start", kComponent);
    TaskRun* run = run_.get();
    run->task = StartTask(kTask, [this, run, st = std::exchange(retryData_, RetryData{})]() mutable {
      Loop(std::move(st), *run);
      run->ended.Close();
    });
  }

 private:
  // One run of the task, from Start to its end.
  struct TaskRun {
    Signal pause;                       // closed by Pause
    Handover<RetryData> retryDataChan;  // the task's retry state, to Pause
    Signal ended;                       // closed when the task has ended
    std::thread task;
  };

  void Loop(RetryData st, TaskRun& run) {
    quorlog::Logf("debug: %s: starts", kTask);
    const std::stop_token pause = run.pause.Token();
    for (;;) {
      if (halt_.stop_requested()) {
        EndOnHalt(st);
        break;
      }
      if (pause.stop_requested()) {
        EndOnPause(st, run);
        break;
      }

      if (st.retryStatus == RetryStatus::kWaiting) {
        quorlog::Logf("debug: %s: retry #%d awaiting retry delay of %s", kTask, st.retryCount,
                      quortime::DurationString(st.cumulativeRetryDelay).c_str());
        const std::optional<size_t> fired = WaitAny({halt_, pause, st.retryDelay.Token()});
        if (fired == 0u) {
          EndOnHalt(st);
          break;
        }
        if (fired == 1u) {
          EndOnPause(st, run);
          break;
        }
        st.retryStatus = RetryStatus::kDue;
        st.retryDelay = Timer();
        continue;
      }

      if (st.retryStatus == RetryStatus::kDue) {
        if (std::optional<std::chrono::nanoseconds> step = processOneRequest(*internal_, pool_, *st.retryRequest)) {
          st.retryStatus = RetryStatus::kWaiting;
          ++st.retryCount;
          if (st.retryCount < kRetryWaitStopsGrowingAt) st.cumulativeRetryDelay += *step;
          st.retryDelay = clock_->After(st.cumulativeRetryDelay);
        } else {
          quorlog::Logf("debug: %s: request %s succeeded after %d retries", kTask,
                        st.retryRequest->Name().c_str(), st.retryCount);
          st = RetryData{};
        }
        continue;
      }

      Received<std::unique_ptr<RemoteRequest>> r = queue_.ReceiveOrWake({halt_, pause});
      if (r.woke == Woke::kSignal) {
        if (r.signal == 0) {
          EndOnHalt(st);
        } else {
          EndOnPause(st, run);
        }
        break;
      }
      if (r.woke == Woke::kClosed) {
        quorlog::Logf("debug: %s: remoteRequestChan closed", kTask);
        break;
      }
      std::unique_ptr<RemoteRequest> request = std::move(*r.value);
      if (halt_.stop_requested()) {
        request->ServerError(*internal_, quorapperr::Halting);
        EndOnHalt(st);
        break;
      }
      if (std::optional<std::chrono::nanoseconds> step = processOneRequest(*internal_, pool_, *request)) {
        st.retryStatus = RetryStatus::kWaiting;
        st.cumulativeRetryDelay = *step;
        st.retryRequest = std::move(request);
        st.retryCount = 1;
        st.retryDelay = clock_->After(*step);
      }
    }
    quorlog::Logf("debug: %s: ends", kTask);
  }

  void EndOnHalt(RetryData& st) {
    quorlog::Logf("debug: %s: haltChan closed", kTask);
    AnswerHalting(st);
    AnswerQueued();
  }

  // Hands the retry state to Pause; when halt comes first, ends as on halt.
  void EndOnPause(RetryData& st, TaskRun& run) {
    quorlog::Logf("debug: %s: pauseChan closed", kTask);
    if (run.retryDataChan.Send(st, halt_) != SendStatus::kSent) EndOnHalt(st);
  }

  // Answers the request of `st`, if any, with Halting, and forgets it.
  void AnswerHalting(RetryData& st) {
    if (st.retryRequest) st.retryRequest->ServerError(*internal_, quorapperr::Halting);
    st = RetryData{};
  }

  // After halt: closes the queue, so that later Puts are answered by the caller's task, and
  // answers every request it still holds.
  void AnswerQueued() {
    queue_.Close();
    while (std::optional<std::unique_ptr<RemoteRequest>> r = queue_.TryReceive()) {
      (*r)->ServerError(*internal_, quorapperr::Halting);
    }
  }

  const std::stop_token halt_;
  const std::shared_ptr<const DispatcherInternal> internal_;
  LocalRequestPool& pool_;
  const std::shared_ptr<Clock> clock_;
  Channel<std::unique_ptr<RemoteRequest>> queue_;

  std::mutex lifecycle_;          // guards run_ and retryData_ (Pause, Start, destruction)
  std::unique_ptr<TaskRun> run_;  // the running task, if any
  RetryData retryData_;           // the retry state kept from Pause to Start
};

}  // namespace

std::unique_ptr<RemoteRequestManager> NewRemoteRequestManager(std::stop_token halt,
                                                              std::shared_ptr<const DispatcherInternal> internal,
                                                              LocalRequestPool& pool, std::shared_ptr<Clock> clock) {
  return std::make_unique<RemoteManager>(std::move(halt), std::move(internal), pool, std::move(clock));
}

}  // namespace quor::dispatch
