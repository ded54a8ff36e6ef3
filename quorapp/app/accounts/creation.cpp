/*
 * Opens a new account's store, notification queue and sequencer under the app's opening lock, and
 * rolls them back if the object dies before Keep. Open fills the object step by step, so an early
 * return destroys a half-filled object and Undo reverts just what its fields show as done. Finish
 * later installs the authentication factory and then starts the dispatcher on the queue and
 * sequencer made here.
 */
#include "quorapp/app/accounts/creation.h"

#include "quorapp/dbutil/dbutil.h"
#include "quorapp/seq/phases.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

Result<std::unique_ptr<AccountCreation>> AccountCreation::Open(
    quorAppImpl& app, std::string_view name, const apptypes::AccountIdentifier& id) {
  std::unique_lock guard(app.openingMu_);
  if (app.opening_) return Failf("%s failed: an account is already open", std::string(name).c_str());
  // The lock moves into the object, so it stays held through the early returns below and while the
  // destructor runs Undo.
  std::unique_ptr<AccountCreation> c(new AccountCreation(app, id, std::move(guard)));

  QUOR_TRY_ASSIGN(c->storageName_, dbutil::FindStorageName());
  {
    std::lock_guard lock(app.localAccountsMu_);
    auto it = app.localAccounts_.find(id);
    // Saved before the next line overwrites it. Without an earlier entry previousEntry_ stays
    // empty, and Undo erases the id instead of restoring it.
    if (it != app.localAccounts_.end()) c->previousEntry_ = it->second;
    app.localAccounts_[id] = c->storageName_;
    c->recorded_ = true;
  }
  Result<std::shared_ptr<client_backend::ClientBackend>> store =
      client_backend::ClientBackend::New(c->storageName_, app.accountSecretStorage_);
  if (!store) {
    return Fail(store.error().WithText("client_backend.New failed: " + store.error().Text()));
  }
  c->store_ = *store;
  // Set only once store_ is filled, because Undo clears this flag inside its store_ branch. After
  // Keep it stays true, so a further Open is refused.
  app.opening_ = true;

  // The queue the front end reads has no fixed capacity, as in StartUp.
  c->notify_ = std::make_shared<client_backend::NotificationQueue>(SIZE_MAX);
  seq::NewSequencerResult made = seq::NewSequencer(c->notify_);
  c->sequencer_ = made.sequencer;
  {
    std::lock_guard lock(app.accountMu_);
    app.sequencer_ = made.sequencer;
  }
  c->divert_.emplace(*made.sequencer);
  c->store_->RegisterNotificationChannel(made.input);
  return c;
}

void AccountCreation::AssumeAuthenticated() {
  sessionMarked_ = true;
  app_.transporter_->AssumeAuthenticated();
}

Result<void> AccountCreation::SetAuthenticationFactory() {
  return app_.setAuthenticationFactory(id_, store_);
}

Result<void> AccountCreation::StartDispatcher() {
  return app_.startDispatcher(notify_, sequencer_);
}

Result<NotifyChan> AccountCreation::Finish() {
  QUOR_TRY(SetAuthenticationFactory());
  QUOR_TRY(StartDispatcher());
  return notify_;
}

AccountCreation::~AccountCreation() {
  // The divert phase was built on the sequencer, so it has to end before Undo closes and drops
  // that sequencer.
  divert_.reset();
  if (!keep_) Undo();
}

void AccountCreation::Undo() {
  if (recorded_) {
    std::lock_guard lock(app_.localAccountsMu_);
    if (previousEntry_) {
      app_.localAccounts_[id_] = *previousEntry_;
    } else {
      app_.localAccounts_.erase(id_);
    }
  }
  if (store_) {
    if (auto closed = store_->Close(); !closed) {
      quorlog::Logf("error: closing the store of a failed creation: %s", closed.error().c_str());
    }
    store_.reset();
    app_.opening_ = false;
  }
  if (sequencer_) {
    {
      std::lock_guard lock(app_.accountMu_);
      // Compared first, so that a different sequencer held by the app by now is left in place.
      if (app_.sequencer_ == sequencer_) app_.sequencer_.reset();
    }
    sequencer_->Close();
    sequencer_.reset();
  }
  if (sessionMarked_) {
    // The server took this session as the new device's; a fresh one is unauthenticated.
    if (auto reset = app_.transporter_->Session().ResetSession(); !reset) {
      quorlog::Logf("warning: resetting the session of a failed creation: %s",
                    reset.error().c_str());
    }
  }
}

}  // namespace quor::quorapp
