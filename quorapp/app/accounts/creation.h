#pragma once

// The opening and closing steps that every account-creating operation (account creation,
// and later device creation, provisioning, directory device and DMA creation) shares.
//
// Opening: reserve a storage name, record it in the object's local accounts, open the new
// store, make the notification queue and the account's sequencer (kept in the object) and
// open a divert phase that lasts until the creation ends, and register the sequencer's
// input queue with the store. Closing: the two steps start-up ends with
// (setAuthenticationFactory, startDispatcher).
//
// A creation that ends before its local-account mark was committed (Keep) leaves the object
// as it found it: the local-accounts entry restored or removed, the store closed, the
// sequencer ended, a session it marked authenticated reset (a fresh, unauthenticated one),
// and no account open, so that StartUp or another creation may follow. The reserved
// database file (never listed without a mark) and the level-2 secret the bootstrap stored
// stay. After Keep nothing is undone: a failure of the closing steps leaves the account as
// far as it got, as start-up does.
//
// The creation holds the object's opening guard for its whole life; it runs on the task of
// the RPC call.

#include "quorapp/app/app_impl.h"
#include "quorapp/seq/phases.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quor::quorapp {

class AccountCreation {
 public:
  // The opening steps for `id`. Errors: "<name> failed: an account is already open",
  // FindStorageName's error unchanged (nothing recorded then), "client_backend.New failed:
  // %s" (the entry is undone again).
  static Result<std::unique_ptr<AccountCreation>> Open(quorAppImpl& app, std::string_view name,
                                                       const apptypes::AccountIdentifier& id);
  // Ends the divert phase, then undoes the opening unless Keep was called.
  ~AccountCreation();
  AccountCreation(const AccountCreation&) = delete;
  AccountCreation& operator=(const AccountCreation&) = delete;

  const std::shared_ptr<client_backend::ClientBackend>& store() const { return store_; }
  seq::Sequencer& sequencer() { return *sequencer_; }
  const std::string& storageName() const { return storageName_; }

  // Marks the object's device session authenticated (Transporter::AssumeAuthenticated); an
  // undo resets the session.
  void AssumeAuthenticated();
  // The local-account mark is committed: from here on nothing is undone.
  void Keep() { keep_ = true; }
  // The closing steps (setAuthenticationFactory, startDispatcher; their errors unchanged);
  // the notification queue.
  Result<NotifyChan> Finish();
  // The closing steps one at a time, for a creation that puts steps between them or wraps
  // their errors (errors unchanged).
  Result<void> SetAuthenticationFactory();
  Result<void> StartDispatcher();
  const NotifyChan& notify() const { return notify_; }

 private:
  AccountCreation(quorAppImpl& app, apptypes::AccountIdentifier id,
                  std::unique_lock<std::mutex> guard)
      : app_(app), id_(std::move(id)), guard_(std::move(guard)) {}
  void Undo();

  quorAppImpl& app_;
  apptypes::AccountIdentifier id_;
  std::unique_lock<std::mutex> guard_;  // the object's opening guard
  std::optional<std::string> previousEntry_;  // the local-accounts entry before ours
  bool recorded_ = false;
  std::string storageName_;
  std::shared_ptr<client_backend::ClientBackend> store_;
  NotifyChan notify_;
  std::shared_ptr<seq::Sequencer> sequencer_;
  std::optional<seq::DivertPhase> divert_;
  bool sessionMarked_ = false;
  bool keep_ = false;
};

}  // namespace quor::quorapp
