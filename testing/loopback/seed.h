#pragma once

// Seeding an account into the loopback server. Internal to the server.

#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/server_state.h"

namespace quor::loopback {

// Registers a new account whose account, key ring and device events (stamped) were
// accepted at journal `indices`: the account and its current user name,
// the device with what it holds (the three events count as delivered to it), and the
// account event's auxiliary parts. Called with the state locked.
void RegisterNewAccount(ServerState& s, const events::Event& account,
                        const events::Event& device, const std::vector<size_t>& indices);

// Registers a new device of the registered `account`, accepted stamped, with the events
// at journal `indices` counted as delivered to it. Called with the state locked.
void RegisterDevice(ServerState& s, const Bytes& account, const events::Event& device,
                    const std::vector<size_t>& indices);

// LoopbackServer::SeedAccount over the server's state (which it locks itself).
Result<SeededAccount> Seed(ServerState& s, bootstrap::BootstrapBackend& store,
                           const SeedRequest& request);

}  // namespace quor::loopback
