#pragma once

// Seeding an account into the loopback server. Internal to the server.

#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/server_state.h"

namespace quor::loopback {

// LoopbackServer::SeedAccount over the server's state (which it locks itself).
Result<SeededAccount> Seed(ServerState& s, bootstrap::bootstrapBackend& store,
                           const SeedRequest& request);

}  // namespace quor::loopback
