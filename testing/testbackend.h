#pragma once

// An in-memory Backend for tests: it signs new events with a generated key ring and answers
// lookups from maps that a test fills by hash. Later rule tables reuse it: add the records
// a rule reads (accounts, key rings, organisations and their member events, channels and
// theirs, session keys, messages), then verify an event against it.
//
// Every lookup answers quorerr::ErrNoRows when nothing matches, like the store, and every
// lookup fails with the error set by SetLookupFailure, to play a store that cannot read.
// "At time t" picks, among the matching records, the last one added whose server time is
// at or before t. Safe to use from several threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorlib/events/backend.h"
#include "quorlib/events/categories.h"
#include "quorlib/events/event.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/signkeypair/signkeypair.h"

namespace quor::testing {

// One account that can sign: its account and key ring events (finalized, hashed, received
// at `server_time`) and the key ring's key pairs.
struct TestIdentity {
  std::string username;
  events::Event account;
  events::Event key_ring;
  std::shared_ptr<const signkeypair::SignKeyPair> sign_key;
  std::shared_ptr<const keypair::KeyPair> box_key;

  const Bytes& AccountHash() const { return account.Footer.Hash; }
  const Bytes& KeyRingHash() const { return key_ring.Footer.Hash; }
};

class TestBackend final : public events::Backend {
 public:
  // The host of the built-in server event every account hangs below.
  static constexpr std::string_view kServerHost = "test.example";

  // A backend holding the built-in server event and the own identity `own_username`
  // (added at server time `server_time`, ms since the epoch).
  explicit TestBackend(std::string own_username = "owner", uint64_t server_time = 1000);
  ~TestBackend() override;
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  const events::Event& ServerEvent() const;
  const TestIdentity& Own() const;

  // A new identity below the server, its account and key ring added at `server_time`.
  TestIdentity NewIdentity(std::string username, uint64_t server_time = 1000);
  // The same without adding anything (for events that are to be verified, not known).
  TestIdentity MakeIdentity(std::string username);

  // Finalizes `event` as `who` (author and signature of who's key ring), binds this backend
  // and sets the server time to the client time (so the creation-time window holds).
  // Finalizing fails only when the event was finalized before, which ends the process.
  void FinalizeAs(events::Event& event, const TestIdentity& who);
  // Finalizes `event` as the own identity, the same way.
  void FinalizeOwn(events::Event& event) { FinalizeAs(event, Own()); }

  // ---- filling the maps ----
  void AddServer(BytesView hash);
  void AddAccount(BytesView hash, BytesView server, std::string username);
  void AddKeyRing(BytesView hash, BytesView account, BytesView sig_public_key,
                  uint64_t server_time);
  void AddOrg(BytesView hash, BytesView server, BytesView author_key_ring);
  // A member event of `account` in `org` with state "o", "a", "m" or "b".
  void AddOrgMember(BytesView hash, BytesView org, BytesView account, std::string state,
                    uint64_t server_time);
  void AddChannel(BytesView hash, BytesView org, BytesView author_key_ring);
  void AddChannelMember(BytesView hash, BytesView channel, BytesView account, std::string state,
                        uint64_t server_time);
  void AddSessionKey(BytesView hash, BytesView channel, BytesView author_key_ring,
                     uint64_t server_time);
  void AddMessage(BytesView hash, BytesView channel, BytesView session_key,
                  BytesView author_account, events::MessageCategory category, uint64_t server_time);
  // Adds the record of a server, account or key ring event (others: "cannot add %s").
  Result<void> AddIdentityEvent(const events::Event& event);

  // Every lookup fails with `err` until it is reset with nullopt.
  void SetLookupFailure(std::optional<Error> err);
  // The lookup named `op` fails with `err` until reset with nullopt. Names are those of the
  // Backend and view operations ("FindAccountByHash", "LatestKeyRing",
  // "OrgMemberEventAtTime", ...); "LastMessage" stands for LastMessageHash and
  // LastMessageCreationTime together.
  void FailLookup(const std::string& op, std::optional<Error> err);
  // What IsServer answers (false at first).
  void SetIsServer(bool is_server);

  // ---- Backend ----
  Result<void> FinalizeEvent(events::Event& event) override;
  events::ViewResult<events::Account> FindAccountByHash(BytesView hash) override;
  events::ViewResult<events::AccountKeyRing> FindAccountKeyRingByHash(BytesView hash) override;
  events::ViewResult<events::Channel> FindChannelByHash(BytesView hash) override;
  events::ViewResult<events::ChannelMemberEvent> FindChannelMemberEventByHash(
      BytesView hash) override;
  events::ViewResult<events::ChannelSessionKey> FindChannelSessionKeyByHash(
      BytesView hash) override;
  events::ViewResult<events::Message> FindMessageByHash(BytesView hash,
                                                        BytesView channel_hash) override;
  events::ViewResult<events::Org> FindOrgByHash(BytesView hash) override;
  events::ViewResult<events::OrgMemberEvent> FindOrgMemberEventByHash(BytesView hash) override;
  events::ViewResult<events::Server> FindServerByHash(BytesView hash) override;
  bool IsServer() const override;

  struct State;  // test_state.h

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<events::Event> server_;
  std::unique_ptr<TestIdentity> own_;
  struct Signer {
    const signkeypair::SignKeyPair* key;
    Bytes key_ring_hash;  // empty for a key ring signing itself
  };
  // Finalizes through this backend, signing with `key` as `key_ring_hash`.
  void FinalizeWith(events::Event& event, const signkeypair::SignKeyPair& key,
                    BytesView key_ring_hash);
  // Serializes finalizing; signer_ is whom it signs as (nullopt: the own identity, as
  // when an event is finalized through this backend directly).
  std::recursive_mutex finalize_mu_;
  std::optional<Signer> signer_;
};

}  // namespace quor::testing
