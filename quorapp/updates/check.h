#pragma once

// The update check task of an opened account: at a fixed interval, and whenever the
// account's long-poll notifier forces it, ask the server whether a newer build is offered,
// and have it downloaded, verified and stored when it is newer than every stored update.
// Its findings go to the front end as notices 24, 25 and 27.
//
// The application object wires it in with its own halt signal, forced-check hand-over,
// clock and notice sink (CheckForUpdates), keeps the returned task and joins it after
// closing halt; its long-poll notifier forces checks with SendForcedUpdateCheck.

#include "quorapp/updates/download.h"
#include "quorapp/updates/store.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/handover.h"
#include "quorlib/kesupdate/updates.h"
#include "quorlib/quorerr/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace quor::updates {

// Set once any update check task of the process has started; never reset. The long-poll
// notifiers read it before they force a check.
extern std::atomic<bool> autoUpdatesEnabled;

// Notice codes of the update check.
inline constexpr uint16_t kNoticeUpdateFound = 24;   // text: the offered version
inline constexpr uint16_t kNoticeUpdateFailed = 25;  // text: the error
inline constexpr uint16_t kNoticeUpdateReady = 27;   // text: the offered version

// Where the task's notices go (the account's store, ClientBackend::Notify of a
// NotifyEvent{code, text}). Called on the task's thread; may block.
using NoticeSink = std::function<void(uint16_t code, const std::string& text)>;

// A request for an immediate check; the hand-over holds none (a rendezvous).
struct ForceUpdateCheck {};
using ForceUpdateCheckChan = Handover<ForceUpdateCheck>;

// The settings from the configuration registry, or nullopt (each refusal logged as
// "debug: setupUpdateCheck: 'QuorCurrentVersion' not set", "... 'QuorSignPublicKey' not
// set", "error: setupUpdateCheck: decoding the public key failed: ...", "debug:
// setupUpdateCheck: creating directory <dir> failed: ..."). QuorLocalDatabaseDir is read
// with MustGet. An interval that does not parse, or is 0 or less, is 900 s with an error
// line. The first set-up of the process removes "kes_update<digits>" leftovers of
// QuorLocalDatabaseDir untouched for an hour.
std::optional<AutoUpdatesConfig> setupUpdateCheck();
// Lets the next set-up remove leftovers again. Tests only.
void ResetFirstSetUpForTest();

// One request of the server action "update-check" (no session): the offer, nullopt for
// 204, or an error ("Error creating http client: ...", "Error creating the request: ...",
// "Error processing request: <type>: ...", "decoding the reply failed: ...",
// "Unexpected status code in response: <code>"). The reply is read up to 64 KiB. `cancel`
// ends the request in flight.
Result<std::optional<ClientUpdateData>> queryVersion(std::string_view channel,
                                                     std::string_view version,
                                                     std::string_view os, std::string_view arch,
                                                     std::stop_token cancel = {});

// Whether the newest of `updates` (the last) is not older than the offer; false without
// parsing the offer when `updates` is empty. Error: "parsing offered version \"<v>\"
// failed: ...".
Result<bool> updateAlreadyDownloaded(const ClientUpdateData& offer,
                                     const kesupdate::Updates& updates);

// One check: scan, query, compare, download; notices through `notify`. An offer whose
// signature is recorded beside a stored update, or that this process already fetched to
// an outcome, is not fetched again (notice 27, or that failure without a second 25).
// A halt during the download ends the check without a notice.
Result<void> performUpdateCheck(const AutoUpdatesConfig& config, const NoticeSink& notify,
                                std::stop_token halt = {});

// What the task of one application object is given. All must outlive the task.
struct UpdateCheckInputs {
  std::shared_ptr<Clock> clock;
  std::stop_token halt;               // the application object's halt signal
  ForceUpdateCheckChan* force = nullptr;  // the object's forced-check hand-over; may be null
  NoticeSink notify;
};

// A running update check task. Destroying it joins the thread: close halt first.
class UpdateCheckTask {
 public:
  UpdateCheckTask(AutoUpdatesConfig config, UpdateCheckInputs inputs);
  ~UpdateCheckTask();
  UpdateCheckTask(const UpdateCheckTask&) = delete;
  UpdateCheckTask& operator=(const UpdateCheckTask&) = delete;

  const AutoUpdatesConfig& Config() const { return config_; }
  // Waits for the task to end (after halt). Idempotent.
  void Join();

 private:
  void Run(Clock::time_point last_check);

  const AutoUpdatesConfig config_;
  UpdateCheckInputs in_;
  std::thread thread_;
};

// Sets up and starts the task of one account; returns at once. On a refused set-up logs
// "debug: CheckForUpdates: auto-updates feature disabled" and returns null; otherwise sets
// autoUpdatesEnabled and returns the started task.
std::unique_ptr<UpdateCheckTask> CheckForUpdates(UpdateCheckInputs inputs);

// The long-poll notifier's forced check: hands one request to the task of its own object
// and waits until the task takes it. Returns false at once when `own_task` is null (the
// object's set-up was refused) or autoUpdatesEnabled is not set, and false when `stop`
// (the object's halt or pause) ends the wait or the hand-over is closed.
bool SendForcedUpdateCheck(ForceUpdateCheckChan& force, const UpdateCheckTask* own_task,
                           std::stop_token stop);

}  // namespace quor::updates
