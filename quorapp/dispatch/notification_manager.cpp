/*
 * Runs queued notifications one at a time on a background task, each with the remote request
 * manager and the local pool paused. Put hands a notification to queue_, and Loop takes it out and
 * passes it to processOneNotification. Start creates a TaskRun and Pause ends it, but the queue
 * belongs to the manager, so what is put during a pause waits for the next run. A running task
 * must be paused before Start is called again.
 */
#include "quorapp/dispatch/notification_manager.h"

#include "quorlib/chan/channel.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"
#include "quorlib/quorlog/log.h"

#include <mutex>
#include <thread>
#include <utility>

namespace quor::dispatch {

namespace {

constexpr const char* kNotifierComponent = "NotificationManager";
constexpr const char* kNotifierTask = "notificationManager";

class NotificationManagerImpl final : public NotificationManager {
 public:
  NotificationManagerImpl(std::stop_token halt, std::shared_ptr<const DispatcherInternal> internal,
                          LocalRequestPool& pool, RemoteRequestManager& remote)
      : halt_(std::move(halt)),
        internal_(std::move(internal)),
        pool_(pool),
        remote_(remote),
        queue_(kNotificationQueueCapacity) {}

  ~NotificationManagerImpl() override {
    // Joined outside the lock. Nothing here closes pause, so the join returns only once halt_ has
    // ended Loop.
    std::unique_ptr<TaskRun> run;
    {
      std::lock_guard lock(lifecycle_);
      run = std::move(run_);
    }
    if (run) run->task.join();
  }

  void Pause() override {
    quorlog::Logf("debug: %s: Pause: begin", kNotifierComponent);
    std::lock_guard lock(lifecycle_);
    if (run_) {
      // Closed before the join, since Loop may be blocked on an empty queue. The run is freed
      // after the join because Loop uses its pause signal.
      run_->pause.Close();
      run_->task.join();
      run_.reset();
    }
    quorlog::Logf("debug: %s: Pause: complete", kNotifierComponent);
  }

  void Put(std::unique_ptr<Notification> notification) override {
    quorlog::Logf("debug: %s: Put: %s", kNotifierComponent, notification->Name().c_str());
    // The drop message reads the name after a failed Send, so Send must leave the pointer in place
    // when it does not send.
    if (halt_.stop_requested() || queue_.Send(notification, halt_) != SendStatus::kSent) {
      quorlog::Logf("debug: %s: haltChan closed; %s dropped", kNotifierComponent,
                    notification->Name().c_str());
    }
  }

  void Start() override {
    std::lock_guard lock(lifecycle_);
    if (run_)
      quorlog::StdoutTagLogger(kNotifierComponent)
          .Critical("Start while the task runs (Start without Pause)");
    run_ = std::make_unique<TaskRun>();
    quorlog::Logf("debug: %s: Start", kNotifierComponent);
    // The raw pointer stays valid for the task's whole life: Pause and the destructor both join
    // before they free the run.
    TaskRun* run = run_.get();
    run->task = StartTask(kNotifierTask, [this, run] { Loop(run->pause.Token()); });
  }

 private:
  struct TaskRun {
    Signal pause;  // closed by Pause
    std::thread task;
  };

  void Loop(std::stop_token pause) {
    quorlog::Logf("debug: %s: starts", kNotifierTask);
    for (;;) {
      // Both signals are checked before each receive, so a queue that still holds items cannot
      // carry the task past a halt or pause.
      if (halt_.stop_requested()) {
        quorlog::Logf("debug: %s: haltChan closed", kNotifierTask);
        break;
      }
      if (pause.stop_requested()) {
        quorlog::Logf("debug: %s: pauseChan closed", kNotifierTask);
        break;
      }
      Received<std::unique_ptr<Notification>> r = queue_.ReceiveOrWake({halt_, pause});
      if (r.woke == Woke::kSignal) {
        // The signal index follows the order of the list passed above: 0 is halt_, 1 is pause.
        quorlog::Logf(r.signal == 0 ? "debug: %s: haltChan closed" : "debug: %s: pauseChan closed",
                      kNotifierTask);
        break;
      }
      if (r.woke == Woke::kClosed) {
        quorlog::Logf("debug: %s: notificationChan closed", kNotifierTask);
        break;
      }
      processOneNotification(**r.value);
    }
    quorlog::Logf("debug: %s: ends", kNotifierTask);
  }

  void processOneNotification(Notification& n) {
    // The remote manager goes first because its own task pauses and starts the pool around a
    // LocalWrite; were it still running, it could start the pool again in the middle of this
    // write. It is started last for the same reason.
    remote_.Pause();
    pool_.Pause();
    n.LocalWrite(*internal_);
    pool_.Start();
    remote_.Start();
  }

  const std::stop_token halt_;
  const std::shared_ptr<const DispatcherInternal> internal_;
  LocalRequestPool& pool_;
  RemoteRequestManager& remote_;
  Channel<std::unique_ptr<Notification>> queue_;

  std::mutex lifecycle_;          // guards run_ (Pause, Start, destruction)
  std::unique_ptr<TaskRun> run_;  // the running task, if any
};

}  // namespace

std::unique_ptr<NotificationManager> NewNotificationManager(
    std::stop_token halt, std::shared_ptr<const DispatcherInternal> internal,
    LocalRequestPool& pool, RemoteRequestManager& remote) {
  return std::make_unique<NotificationManagerImpl>(std::move(halt), std::move(internal), pool,
                                                   remote);
}

}  // namespace quor::dispatch
