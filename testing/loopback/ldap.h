#pragma once

// What the loopback server keeps for directory (LDAP) logins: the directory management
// keys a test registered, the directory-management account (DMA) of each mail domain, and
// the secure exchanges in progress, with the requests they hold. Not locked: the server
// guards it. Internal to the server.

#include "quorlib/util/bytes.h"
#include "testing/loopback/exchange.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quor::loopback {

struct ServerState;

struct DirectoryKey {
  Bytes org_id;
  std::string domain;
};

// One secure exchange between a user's device and the DMA of the user's domain.
struct SecureExchange {
  std::string token;
  Bytes dma;          // the DMA's account hash
  Bytes fingerprint;  // the DMA key ring the user named
  std::string username;
  int requests = 0;  // secure-exchange events sent so far (the number after ":" in Key)
  // start-exchange-keys is held until respond-exchange gives the DMA's body.
  bool keys_held = false;
  std::optional<Bytes> dma_key;
  // send-ldap-credentials is held until the DMA answers it with this reply.
  bool credentials_held = false;
  std::optional<Reply> credentials_reply;
};

struct LdapState {
  std::map<Bytes, DirectoryKey, std::less<>> keys;  // directory management key -> org, domain
  std::map<std::string, Bytes, std::less<>> dma_by_domain;  // domain -> DMA account hash
  std::map<std::string, std::shared_ptr<SecureExchange>, std::less<>> exchanges;  // by token
  // Sessions validate-ldap-credentials opened, by token: the account each is for.
  std::map<Bytes, Bytes, std::less<>> ldap_sessions;
};

// LoopbackServer::RegisterDirectoryKey over the server's state (locked by the caller).
void RegisterDirectoryKey(ServerState& s, BytesView key, BytesView org_id, std::string domain);

}  // namespace quor::loopback
