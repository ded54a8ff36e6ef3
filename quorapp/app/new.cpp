// Making and destroying an application object; the guards every operation uses.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/faketime.h"
#include "quorapp/runtimesetup/setup.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

Error NoAccountOpen(std::string_view name) {
  return Error::New(Sprintf("%.*s failed: no account is open", static_cast<int>(name.size()),
                            name.data()));
}

Result<std::shared_ptr<QuorApp>> New(std::shared_ptr<storage::AccountSecretStorage> storage) {
  QUOR_TRY_ASSIGN(std::shared_ptr<quorAppImpl> app,
                  quorAppImpl::NewWithClock(std::move(storage), SystemClock()));
  return std::shared_ptr<QuorApp>(std::move(app));
}

quorAppImpl::quorAppImpl(std::shared_ptr<storage::AccountSecretStorage> storage,
                         std::shared_ptr<Clock> clock)
    : accountSecretStorage_(std::move(storage)),
      ldapPublicKeys_(clock, Clock::duration::zero(), Clock::duration::zero()),
      ldapSharedKeys_(clock, kSharedKeyLifetime, kSharedKeySweep),
      clock_(std::move(clock)) {}

Result<std::shared_ptr<quorAppImpl>> quorAppImpl::NewWithClock(
    std::shared_ptr<storage::AccountSecretStorage> storage, std::shared_ptr<Clock> clock) {
  // The halt and forced-check signals are members, made with the object; the object is
  // filled in place, so nothing it holds is copied after its tasks start.
  std::shared_ptr<quorAppImpl> app(new quorAppImpl(std::move(storage), clock));
  setFaketime();
  if (Result<void> setup = runtimesetup::Setup(); !setup) {
    return Fail(setup.error().WithText("Setup failed: " + setup.error().Text()));
  }
  app->transporter_ = transport::Transporter::New(app->haltChan_.Token(), clock);
  if (!app->transporter_) return Fail("transport.NewTransporter failed: no transporter");
  Result<LocalAccountMap> accounts = setupEnumerateLocalAccounts();
  if (!accounts) {
    return Fail(accounts.error().WithText("Error enumerating local accounts: " +
                                          accounts.error().Text()));
  }
  app->localAccounts_ = std::move(*accounts);
  return app;
}

quorAppImpl::~quorAppImpl() {
  haltChan_.Close();
  gone_->Close();
  search_.StopAll();
  tasks_.JoinAll();
  // The dispatcher's tasks may wait in the transporter; both end on halt. The sequencer
  // passes on what it still holds and ends; the store closes last.
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<seq::Sequencer> sequencer;
  {
    std::lock_guard lock(accountMu_);
    dispatcher = std::move(dispatcher_);
    sequencer = std::move(sequencer_);
  }
  std::unique_ptr<upload::UploadManager> uploads;
  {
    std::lock_guard lock(accountMu_);
    uploads = std::move(uploadManager_);
  }
  std::shared_ptr<download::DownloadWorkers> downloads;
  {
    std::lock_guard lock(accountMu_);
    downloads = std::move(downloadWorkers_);
  }
  uploads.reset();  // its workers end with the halt
  downloads.reset();
  std::unique_ptr<updates::UpdateCheckTask> updateTask;
  {
    std::lock_guard lock(accountMu_);
    updateTask = std::move(updateTask_);
  }
  updateTask.reset();  // a download in flight is cut by the halt
  dispatcher.reset();
  transporter_.reset();
  sequencer.reset();
}

void quorAppImpl::startTask(std::string name, std::function<void()> body) {
  tasks_.Start(std::move(name), std::move(body));
}

Result<std::shared_ptr<dispatch::Dispatcher>> quorAppImpl::dispatcherFor(std::string_view name) {
  std::lock_guard lock(accountMu_);
  if (!dispatcher_) return Fail(NoAccountOpen(name));
  return dispatcher_;
}

Result<std::shared_ptr<client_backend::ClientBackend>> quorAppImpl::backendFor(
    std::string_view name) {
  std::lock_guard lock(accountMu_);
  if (!backend_) return Fail(NoAccountOpen(name));
  return backend_;
}

uint16_t quorAppImpl::Status() {
  std::lock_guard lock(statusLock_);
  return status_;
}

std::vector<apptypes::AccountIdentifier> quorAppImpl::EnumerateLocalAccounts() {
  std::lock_guard lock(localAccountsMu_);
  std::vector<apptypes::AccountIdentifier> ids;
  ids.reserve(localAccounts_.size());
  for (const auto& [id, storage] : localAccounts_) ids.push_back(id);
  return ids;
}

}  // namespace quor::quorapp
