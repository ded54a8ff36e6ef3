#pragma once

// An in-memory Backend for tests: it signs new events with a generated key ring and answers
// lookups from maps that a test fills by hash. Later rule tables reuse it: add the records
// a rule reads (accounts, key rings, organisations and their member events, channels and
// theirs, session keys, messages), then verify an event against it.
//
// The loopback messaging server keeps its store in one: NewServerStore makes a backend that
// holds every verified event of all accounts (AddEvent), with their server hints and times,
// and ViewFor gives each session a view of it that answers IsMyKeyRing for its account.
//
// Every lookup answers quorerr::ErrNoRows when nothing matches, like the store, and every
// lookup fails with the error set by SetLookupFailure, to play a store that cannot read.
// "At time t" picks, among the matching records, the last one added whose server time is
// at or before t. Safe to use from several threads.

#include "quorlib/events/backend.h"
#include "quorlib/events/categories.h"
#include "quorlib/events/event.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/signkeypair/signkeypair.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::testing {

struct TestScope;  // test_state.h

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

  // The store of a messaging server of `host`: the built-in server event of `host` (so all
  // accounts made against that host name hang below it), no own identity, IsServer true.
  // Own(), FinalizeOwn() and finalizing through it end the process.
  static std::unique_ptr<TestBackend> NewServerStore(std::string_view host);
  // A view of this backend's records for a device of `account`: lookups, injected failures
  // and IsServer are those of this backend, and what either adds the other sees; its key
  // rings answer IsMyKeyRing for `account`. It has no identity and signs nothing (as for
  // NewServerStore). It shares the records, so it may outlive this backend.
  std::unique_ptr<TestBackend> ViewFor(BytesView account) const;

  const events::Event& ServerEvent() const;
  // The own identity; ends the process for a server store or a view.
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

  // ---- holding verified events ----

  // Keeps a copy of `event` (verified, with its server hint and time) and adds the record
  // the views read: accounts, key rings, organisations and their member events, channels
  // and theirs, session keys and messages (wrapped retention policies and deletions
  // included, by their message category). Other kinds are kept as events only. A record
  // the event names that is needed for its own record and missing fails with
  // "AddEvent(%s): %s not found" (kind, what); an event added before fails with
  // "AddEvent(%s): already added". Nothing is added on failure.
  Result<void> AddEvent(const events::Event& event);
  // Every event added by AddEvent, in order, with no Backend bound.
  std::vector<events::Event> Events() const;
  // The event added with `hash`, with no Backend bound, or nullopt.
  std::optional<events::Event> FindEvent(BytesView hash) const;

  // Where the records and events stood, to go back to: what a server holds before a
  // request that may be refused after some of its events were added. Taking one copies
  // nothing: records and events are only ever added, and a record replaced in place keeps
  // its previous value for Restore.
  struct Tables;  // test_state.h
  struct TableMark {
    size_t rows = 0;      // records held
    size_t replaced = 0;  // records replaced in place so far
  };
  struct Checkpoint {
    std::array<TableMark, 9> tables;  // in the order of Tables
    size_t events = 0;
  };
  Checkpoint TakeCheckpoint() const;
  // Puts back the records and events of `checkpoint` (failures and IsServer stay).
  // Checkpoints are gone back to in the reverse order of their taking: one taken after
  // `checkpoint` is void once this has run.
  void Restore(const Checkpoint& checkpoint);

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
  // A backend over `state` answering for `own_account`, without identity.
  TestBackend(std::shared_ptr<State> state, events::Event server, Bytes own_account);
  TestScope Scope() const;

  std::shared_ptr<State> state_;
  Bytes own_account_;  // whose key rings are "mine"
  std::unique_ptr<events::Event> server_;
  std::unique_ptr<TestIdentity> own_;  // null for a server store and a view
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
