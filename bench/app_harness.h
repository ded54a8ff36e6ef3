#pragma once

// The application object of the facade benchmarks: a local account ("alice" unless named
// otherwise) made on the loopback messaging server and opened with StartUp, and its store.

#include "bench/loopback_harness.h"
#include "quorapp/app/app_impl.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/chan/clock.h"
#include "testing/app/local_account.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace quor::benchharness {

struct OpenApp {
  std::shared_ptr<quorapp::quorAppImpl> app;
  std::shared_ptr<client_backend::ClientBackend> backend;
  apptesting::LocalAccount account;
};

// Throws on any failure. The account's level-2 secret is kept in `secrets`, in memory
// when none is given.
inline OpenApp OpenAccount(loopback::LoopbackServer& server, const std::string& username,
                           std::shared_ptr<storage::AccountSecretStorage> secrets = nullptr) {
  if (!secrets) secrets = storage::volatilestorage::New();
  auto alice = apptesting::MakeLocalAccount(server, secrets, username);
  if (!alice) throw std::runtime_error(alice.error().Text());
  auto made = quorapp::quorAppImpl::NewWithClock(secrets, SystemClock());
  if (!made) throw std::runtime_error(made.error().Text());
  OpenApp open{*made, nullptr, *alice};
  auto notify = open.app->StartUp(alice->id);
  if (!notify) throw std::runtime_error(notify.error().Text());
  open.backend = *open.app->backendFor("bench");
  return open;
}

inline OpenApp OpenAlice(loopback::LoopbackServer& server) { return OpenAccount(server, "alice"); }

}  // namespace quor::benchharness
