// Opening an account on the object (StartUp) and the two steps the account-creating
// operations share with it: the device proof of the transporter and the start of the
// account's dispatcher and background tasks.

#include "quorapp/app/accounts/device_proof.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/app/directory/ldap.h"
#include "quorapp/app/notifier.h"
#include "quorapp/app/reactor.h"
#include "quorapp/download/download_manager.h"
#include "quorapp/seq/phases.h"
#include "quorapp/upload/upload_manager.h"
#include "quorapp/app/wrapped.h"
#include "quorlib/quorlog/log.h"

#include <cstdint>
#include <cstdlib>

namespace quor::quorapp {

namespace {

// An upload worker's notice as an item of the account's notification queue.
client_backend::Notification UploadNotification(upload::UploadNotice n) {
  using namespace client_backend;
  // Only the id is moved out here; the code, progress and error of the notice are still read
  // below.
  Bytes id = std::move(n.AttachmentPubID);
  switch (n.EventCode) {
    case upload::kUploadStart:
      return MakeUploadStart(std::move(id));
    case upload::kUploadProgress:
      return MakeUploadProgress(std::move(id), n.Progress);
    case upload::kUploadComplete:
      return MakeUploadComplete(std::move(id));
    case upload::kUploadCancel:
      return MakeUploadCancel(std::move(id));
    // Any code but the four above becomes an error item, with a general text when the notice
    // carries no error of its own.
    default:
      return MakeUploadError(std::move(id), n.Err ? std::move(*n.Err) : Error::New("upload failed"));
  }
}

// A download worker's notice as an item of the account's notification queue.
client_backend::Notification DownloadNotification(download::DownloadNotice n) {
  using namespace client_backend;
  Bytes id = std::move(n.attachment_id);
  switch (n.code) {
    case kDownloadStart:
      return MakeDownloadStart(std::move(id));
    case kDownloadProgress:
      return MakeDownloadProgress(std::move(id), n.progress);
    case kDownloadComplete:
      return MakeDownloadComplete(std::move(id));
    case kDownloadCancel:
      return MakeDownloadCancel(std::move(id));
    default:
      return MakeDownloadError(std::move(id), n.err ? std::move(*n.err) : Error::New("download failed"));
  }
}

}  // namespace

Result<NotifyChan> quorAppImpl::StartUp(const apptypes::AccountIdentifier& id) {
  constexpr const char* kName = "StartUp";
  quorlog::Logf("debug: %s: starts", kName);
  // Held for the whole call, so of two simultaneous calls the second waits and then sees what the
  // first left in opening_.
  std::lock_guard opening(openingMu_);
  if (opening_) return Failf("%s failed: an account is already open", kName);

  std::string storage_name;
  {
    std::lock_guard lock(localAccountsMu_);
    auto it = localAccounts_.find(id);
    if (it != localAccounts_.end()) storage_name = it->second;
  }
  // Empty means the map does not know the account. It may have been created since the map was
  // filled, so the disk is scanned once before giving up.
  if (storage_name.empty()) {
    std::vector<UnreadableAccountDatabase> unreadable;
    Result<LocalAccountMap> scanned = setupEnumerateLocalAccounts(&unreadable);
    {
      std::lock_guard lock(localAccountsMu_);
      // A failed scan also replaces the map, with an empty one, so the next StartUp scans again
      // instead of relying on old entries.
      localAccounts_ = scanned ? *scanned : LocalAccountMap();
      auto it = localAccounts_.find(id);
      if (it != localAccounts_.end()) storage_name = it->second;
    }
    if (!scanned) return Fail(Wrapped(scanned.error(), "Couldn't scan local accounts: "));
    // The account may be one of the databases the scan could not read: they are named.
    if (storage_name.empty()) return Fail(UnknownAccount(id, unreadable));
  }

  Result<std::shared_ptr<client_backend::ClientBackend>> backend =
      client_backend::ClientBackend::New(storage_name, accountSecretStorage_);
  if (!backend) return Fail(Wrapped(backend.error(), "client_backend.New failed: "));
  // Set only once the store has opened: an unknown account or a failed open can be tried again on
  // the same object, while past this point a further StartUp is refused.
  opening_ = true;

  // The queue the front end reads: no fixed capacity, so that no commit of the account
  // ever waits for a front end that does not read (see notify_info.h).
  auto notify = std::make_shared<client_backend::NotificationQueue>(SIZE_MAX);
  seq::NewSequencerResult made = seq::NewSequencer(notify);
  {
    std::lock_guard lock(accountMu_);
    sequencer_ = made.sequencer;
  }
  // Held until StartUp returns, on every way out: the long poll's notices stored meanwhile
  // reach the front end after it has the queue.
  seq::DivertPhase divert(*made.sequencer);
  (*backend)->RegisterNotificationChannel(made.input);
  // Must come before startDispatcher, which copies the identifier, backend and server hints that
  // this step stores in the object.
  QUOR_TRY(setAuthenticationFactory(id, *backend));
  QUOR_TRY(startDispatcher(notify, made.sequencer));
  // Runs while the divert phase is still held, so items the hook notifies are held back like those
  // of the long poll.
  if (startUpHook_) startUpHook_(**backend, *made.sequencer);
  return notify;
}

Result<void> quorAppImpl::setAuthenticationFactory(
    const apptypes::AccountIdentifier& id, std::shared_ptr<client_backend::ClientBackend> backend) {
  // The proof goes onto the transporter first; if that fails, none of the account's fields are
  // set. The rows it returns supply the two server hints below.
  QUOR_TRY_ASSIGN(InstalledDeviceProof proof,
                  installDeviceProof(*transporter_, *backend, "setAuthenticationFactory"));
  {
    std::lock_guard lock(accountMu_);
    accountIdentifier_ = id;
    backend_ = backend;
    accountServerHint_ = proof.account->Server_hint;
    deviceServerHint_ = proof.device.ServerHint;
  }
  // Read without accountMu_, so that others who need the lock do not wait for the store. The hint
  // is stored under a second, short lock.
  Result<std::shared_ptr<client_backend::AccountKeyRingRow>> key_ring = backend->MyKeyRingRow();
  if (!key_ring) return Fail(Wrapped(key_ring.error(), "MyKeyRingRow() failed: "));
  std::lock_guard lock(accountMu_);
  keyRingServerHint_ = (*key_ring)->Server_hint;
  return {};
}

Result<void> quorAppImpl::startDispatcher(NotifyChan notify,
                                          std::shared_ptr<seq::Sequencer> sequencer) {
  // An unset and an empty variable both mean no diagnostic page.
  if (const char* port = std::getenv("QUORAPP_PPROF_PORT"); port != nullptr && *port != '\0') {
    servePprof(port);
  }
  // Filled in step by step below: the upload and download managers start first because their
  // channels and cancelers belong in it, and the dispatcher starts only when it is complete.
  auto internal = std::make_shared<dispatch::DispatcherInternal>();
  std::shared_ptr<client_backend::ClientBackend> backend;
  {
    std::lock_guard lock(accountMu_);
    notifyChan_ = notify;
    internal->AccountIdentifier = accountIdentifier_;
    internal->AccountServerHint = accountServerHint_;
    internal->DeviceServerHint = deviceServerHint_;
    internal->KeyRingServerHint = keyRingServerHint_;
    internal->Backend = backend = backend_;
  }
  internal->Transporter = transporter_;
  internal->AccountSecretStorage = accountSecretStorage_;
  internal->Sequencer = sequencer;

  // Upload notices go straight onto the account's queue, not through the sequencer.
  upload::UploadNoticeSink uploadNotices = [notify, halt = haltChan_.Token()](upload::UploadNotice n) {
    // The sink holds the queue and the halt token by value and does not touch the application
    // object.
    client_backend::Notification item = UploadNotification(std::move(n));
    client_backend::SendNotice(*notify, item, halt);
  };
  Result<std::unique_ptr<upload::UploadManager>> upload = upload::StartUploadManager(
      haltChan_.Token(), backend, transporter_, clock_, std::move(uploadNotices));
  if (!upload) return Fail(Wrapped(upload.error(), "StartUploadManager failed: "));
  // Channel and canceler are taken before the manager is moved into the object, after which the
  // local result no longer owns it.
  internal->UploadManagerChan = (*upload)->Chan();
  internal->UploadCanceler = (*upload)->Canceler();
  {
    std::lock_guard lock(accountMu_);
    uploadManager_ = std::move(*upload);
  }
  download::NoticeSink downloadNotices = [notify, halt = haltChan_.Token()](download::DownloadNotice n) {
    client_backend::Notification item = DownloadNotification(std::move(n));
    client_backend::SendNotice(*notify, item, halt);
  };
  Result<download::DownloadManager> download = download::StartDownloadManager(
      haltChan_.Token(), backend, transporter_, std::move(downloadNotices), clock_);
  if (!download) return Fail(Wrapped(download.error(), "StartDownloadManager failed: "));
  internal->DownloadManagerChan = download->chan;
  internal->DownloadCanceler = download->canceler;
  internal->Halt = haltChan_.Token();
  {
    std::lock_guard lock(accountMu_);
    downloadWorkers_ = download->workers;
  }

  // Every field of the context is set by now, including Halt, so no request can meet a half-filled
  // one.
  std::shared_ptr<dispatch::Dispatcher> dispatcher =
      dispatch::StartDispatcher(haltChan_.Token(), internal, clock_);
  // Bounded, unlike the front end's queue.
  auto reactor = std::make_shared<client_backend::NotificationQueue>(kReactorQueueCapacity);
  {
    std::lock_guard lock(accountMu_);
    dispatcher_ = dispatcher;
    reactorChan_ = reactor;
  }
  // Registered before the reactor task starts; items arriving in between wait in the queue.
  backend->RegisterNotificationChannel(reactor);
  // The task shares ownership of the queue and backend but uses the object through this, so the
  // object must outlive it.
  startTask("reactor", [this, halt = haltChan_.Token(), reactor, backend] {
    QuorAppMembers members(*this);
    StartReactor(halt, reactor, backend, members);
  });
  std::unique_ptr<updates::UpdateCheckTask> updateTask = updates::CheckForUpdates(
      {clock_, haltChan_.Token(), &forceUpdateCheckChan_,
       [backend](uint16_t code, const std::string& text) {
         backend->Notify(client_backend::NotifyEvent{code, text});
       }});
  {
    std::lock_guard lock(accountMu_);
    updateTask_ = std::move(updateTask);
  }
  // Comes last because the notifier's inputs are copied from dispatcher_, backend_ and
  // notifyChan_, which must all be set.
  startPollingNotifier(sequencer);
  return {};
}

// Starts the long-poll and secure-exchange tasks, at StartUp and again at each Resume. Every run
// gets a new pause signal and a new handover, since Pause has closed the signal of the run before.
void quorAppImpl::startPollingNotifier(std::shared_ptr<seq::Sequencer> sequencer) {
  auto pause = std::make_shared<Signal>();
  auto exchanges = std::make_shared<Handover<events::EventPartSecureExchange>>();
  {
    std::lock_guard lock(notifierMu_);
    notifierPauseChan_ = pause;
    secureExchangeChan_ = exchanges;
  }
  // Counts runs, not live tasks: opening an account gives 1, and one Pause and Resume after it
  // gives 2.
  notifierStarts_.fetch_add(1);
  NotifierInputs in;
  SecureExchangeInputs x;
  {
    std::lock_guard lock(accountMu_);
    in.dispatcher = dispatcher_;
    in.backend = backend_;
    x.notify = notifyChan_;
    x.backend = backend_;
  }
  in.halt = haltChan_.Token();
  in.pause = pause->Token();
  in.forceUpdateCheck = &forceUpdateCheckChan_;
  // Only the notifier of an object whose own update check runs forces checks.
  in.updatesEnabled = [this] {
    // Evaluated whenever the notifier asks, not once at its start. It takes accountMu_, so it must
    // not be called with that lock held.
    std::lock_guard lock(accountMu_);
    return (updateTask_ != nullptr || forceChecksWithoutTask_) && AutoUpdatesEnabled();
  };
  // A borrowed pointer: the object's transporter must outlive both tasks.
  in.transporter = transporter_.get();
  in.sequencer = std::move(sequencer);
  // Both tasks get this same handover, which connects the notifier with the secure-exchange
  // handler.
  in.exchanges = exchanges;
  in.clock = clock_;
  in.refusals = storeRefusals_;
  startTask("pollNotifier", [in = std::move(in)]() mutable { pollNotifier(std::move(in)); });
  x.halt = haltChan_.Token();
  x.pause = pause->Token();
  x.transporter = transporter_.get();
  x.sharedKeys = &ldapSharedKeys_;
  x.exchanges = std::move(exchanges);
  startTask("secureExchange", [x = std::move(x)] { secureExchangeHandler(x); });
}

SecureExchangeChan quorAppImpl::secureExchangeChanForTest() {
  // The handover is replaced at each start of the notifier, so one fetched before a Resume belongs
  // to the earlier run.
  std::lock_guard lock(notifierMu_);
  return secureExchangeChan_;
}

void quorAppImpl::Pause() {
  quorlog::Logf("debug: starting Pause ");
  // Taken before notifierMu_ here, and before accountMu_ and notifierMu_ in Resume; keep that
  // order. It makes Pause and Resume exclude each other.
  std::lock_guard lock(statusLock_);
  std::shared_ptr<Signal> pause;
  {
    std::lock_guard n(notifierMu_);
    pause = notifierPauseChan_;
  }
  if (!pause) {
    quorlog::Logf("warning: attempt to Pause() QuorApp before an account is open: ignored");
    return;
  }
  // Tested apart from the status, because Stop leaves status_ as it was: an object stopped while
  // running still says kStatusRunning.
  if (haltChan_.Closed()) {
    quorlog::Logf("warning: attempt to Pause() QuorApp after Stop: ignored");
    return;
  }
  if (status_ != kStatusRunning) {
    quorlog::Logf("warning: attempt to Pause() QuorApp when already paused: ignored");
    return;
  }
  // Closed before the transporter pauses, so both tasks can already see the pause when their
  // requests are affected by it.
  pause->Close();
  transporter_->Pause();
  status_ = kStatusPaused;
  quorlog::Logf("debug: completed Pause ");
}

void quorAppImpl::Resume() {
  quorlog::Logf("debug: starting Resume ");
  std::lock_guard lock(statusLock_);
  std::shared_ptr<seq::Sequencer> sequencer;
  {
    std::lock_guard a(accountMu_);
    sequencer = sequencer_;
  }
  // Comes before the status test: an object stopped while paused still has kStatusPaused and would
  // otherwise start new tasks.
  if (haltChan_.Closed()) {
    quorlog::Logf("warning: attempt to Resume() QuorApp after Stop: ignored");
  } else if (status_ == kStatusPaused) {
    // The transporter must run again before the new notifier starts to use it.
    transporter_->Resume();
    startPollingNotifier(sequencer);
    status_ = kStatusRunning;
  } else {
    quorlog::Logf("warning: attempt to Resume() QuorApp when not paused: ignored");
  }
  quorlog::Logf("debug: completed Resume ");
}

Result<void> quorAppImpl::Stop() {
  quorlog::Logf("debug: QuorApp.Stop");
  transporter_->Shutdown();
  // Ends what was started with a token of this signal: dispatcher, managers, reactor, update check
  // and notifier tasks. It is not reopened, so Pause and Resume do nothing from here on.
  haltChan_.Close();
  // The searches read the store on tasks of their own: they end before it can close.
  search_.StopAll();
  return {};
}

}  // namespace quor::quorapp
