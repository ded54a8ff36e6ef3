#include "quorapp/seq/sequencer.h"

#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"
#include "quorlib/quorlog/log.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quor::seq {

namespace {

using client_backend::EndDivertCmd;
using client_backend::EndNotificationsCmd;
using client_backend::Notification;
using client_backend::NotificationQueue;
using client_backend::StartDivertCmd;
using client_backend::StartNotificationsCmd;

constexpr const char* kName = "Sequencer";

// Which phase holds the lock.
enum class Held { kNone, kNotification, kInternal };

const char* PhaseName(Held h) {
  switch (h) {
    case Held::kNotification:
      return "a notification phase";
    case Held::kInternal:
      return "an internal phase";
    case Held::kNone:
      break;
  }
  return "no phase";
}

class SequencerImpl final : public Sequencer {
 public:
  explicit SequencerImpl(std::shared_ptr<NotificationQueue> out)
      : input_(std::make_shared<NotificationQueue>(kSequencerQueueCapacity)), out_(std::move(out)) {
    task_ = StartTask("sequencer", [this] { Run(); });
  }

  ~SequencerImpl() override {
    input_->Close();
    quit_.Close();
    task_.join();
  }

  void Close() override {
    quorlog::Logf("debug: %s: Close", kName);
    Lock("Close");
    input_->Close();
    Unlock("Close", Held::kNone);
  }
  void EndDivert() override {
    quorlog::Logf("debug: %s: EndDivert", kName);
    Lock("EndDivert");
    Command(EndDivertCmd{});
    Unlock("EndDivert", Held::kNone);
  }
  void EndInternal() override {
    quorlog::Logf("debug: %s: EndInternal", kName);
    Unlock("EndInternal", Held::kInternal);
  }
  void EndNotification() override {
    quorlog::Logf("debug: %s: EndNotification", kName);
    CheckHolder("EndNotification", Held::kNotification);
    Command(EndNotificationsCmd{});
    Unlock("EndNotification", Held::kNotification);
  }
  void StartDivert() override {
    quorlog::Logf("debug: %s: StartDivert", kName);
    Lock("StartDivert");
    Command(StartDivertCmd{});
    Unlock("StartDivert", Held::kNone);
  }
  void StartInternal() override {
    quorlog::Logf("debug: %s: StartInternal", kName);
    Lock("StartInternal");
    held_ = Held::kInternal;
  }
  void StartNotification() override {
    quorlog::Logf("debug: %s: StartNotification", kName);
    Lock("StartNotification");
    held_ = Held::kNotification;
    Command(StartNotificationsCmd{});
  }

  std::shared_ptr<NotificationQueue> input() const { return input_; }

 private:
  // Takes the lock. A task that holds it already would wait for itself: that ends the
  // process instead.
  void Lock(const char* op) {
    if (holder_.load() == std::this_thread::get_id()) {
      quorlog::StdoutTagLogger(kName).Critical(
          "%s called by a task that holds %s: the sequencer's lock is not re-entrant", op,
          PhaseName(held_));
    }
    locker_.lock();
    holder_.store(std::this_thread::get_id());
  }

  // Ends the process unless this task holds the lock, and holds it for `phase` (kNone: for
  // whatever it holds it, as the operations that take the lock only briefly do).
  void CheckHolder(const char* op, Held phase) {
    if (holder_.load() != std::this_thread::get_id()) {
      quorlog::StdoutTagLogger(kName).Critical("%s called by a task that holds no phase", op);
    }
    if (phase != Held::kNone && held_ != phase) {
      quorlog::StdoutTagLogger(kName).Critical("%s called by a task that holds %s", op,
                                               PhaseName(held_));
    }
  }

  void Unlock(const char* op, Held phase) {
    CheckHolder(op, phase);
    held_ = Held::kNone;
    holder_.store(std::thread::id());
    locker_.unlock();
  }

  // Queues a command behind everything queued so far. After Close the queue refuses it,
  // and there is no task left to obey it.
  void Command(Notification cmd) { (void)input_->Send(cmd); }

  // The task's state, owned by the task alone.
  struct TaskState {
    bool divert = false;
    bool notification = false;
    std::vector<Notification> held;  // items held back, in arrival order
  };

  // The visit of one item: true for a command (obeyed here), false for an item to pass on
  // or hold.
  struct Obey {
    TaskState& st;
    SequencerImpl& self;
    bool operator()(StartDivertCmd) const {
      st.divert = true;
      return true;
    }
    bool operator()(EndDivertCmd) const {
      quorlog::Logf("debug: %s: streaming %d diverted events", kName,
                    static_cast<int>(st.held.size()));
      for (Notification& item : st.held) self.PassOn(item);
      st.held.clear();
      st.divert = false;
      return true;
    }
    bool operator()(StartNotificationsCmd) const {
      st.notification = true;
      return true;
    }
    bool operator()(EndNotificationsCmd) const {
      st.notification = false;
      return true;
    }
    // Everything else (row batches, notices) is an item.
    template <class Item>
    bool operator()(const Item&) const {
      return false;
    }
  };

  // The task: takes the input queue's items in order until it is closed and empty.
  void Run() {
    TaskState st;
    while (std::optional<Notification> item = input_->Receive()) {
      if (std::visit(Obey{st, *this}, *item)) continue;
      if (st.divert && st.notification) {
        st.held.push_back(std::move(*item));
        if (st.held.size() % 10 == 0) {
          quorlog::Logf("debug: %s: %d events diverted", kName, static_cast<int>(st.held.size()));
        }
        continue;
      }
      PassOn(*item);
    }
  }

  // Sends `item` to the notification queue, waiting while it is full. Once the sequencer
  // is being destroyed an item that does not fit is dropped.
  void PassOn(Notification& item) { (void)SendNotice(*out_, item, quit_.Token()); }

  const std::shared_ptr<NotificationQueue> input_;
  const std::shared_ptr<NotificationQueue> out_;
  Signal quit_;  // closed by the destructor: the task no longer waits for room in out_
  // The phase lock: held for a whole notification or internal phase, briefly by the other
  // operations so that their commands queue behind a phase, never inside it.
  std::mutex locker_;
  // The task holding locker_ (no task: the default id), for the re-entry check. Written
  // only by that task.
  std::atomic<std::thread::id> holder_{};
  Held held_ = Held::kNone;  // guarded by locker_
  std::thread task_;
};

}  // namespace

NewSequencerResult NewSequencer(std::shared_ptr<NotificationQueue> out) {
  auto s = std::make_shared<SequencerImpl>(std::move(out));
  auto input = s->input();
  return {std::move(s), std::move(input)};
}

}  // namespace quor::seq
