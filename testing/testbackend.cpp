/*
 * Makes signed test identities and answers event lookups from records kept in one State, which
 * several backends can share. The Add methods write a record under the state's mutex; the Find
 * methods read one back and turn it into a view carrying Scope(), the shared state paired with the
 * account whose key rings count as own. Signing runs through FinalizeWith, which puts the signer
 * in signer_ before the event is finalized, and FinalizeEvent then picks the key from there.
 * Parents come before children, since an account names its server by hash and a key ring names its
 * account.
 */
#include "testing/testbackend.h"

#include <sodium.h>

#include <cstdlib>

#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/server.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"
#include "testing/test_state.h"

namespace quor::testing {
namespace {

// Moves the value out of a successful result. A failure prints `what` with the error and aborts,
// so callers need no error path of their own.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "TestBackend: %s failed: %s\n", what, r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

// state_ and server_ have to be set before the body runs: AddServer locks the state, and
// NewIdentity uses the server event's hash as the parent of the account.
TestBackend::TestBackend(std::string own_username, uint64_t server_time)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<events::Event>(events::ConstructServerEvent(kServerHost))) {
  AddServer(server_->Footer.Hash);
  // own_ is still null while this identity is being signed. That works because FinalizeWith sets
  // signer_, so FinalizeEvent does not fall back to Own(), which would abort here.
  own_ = std::make_unique<TestIdentity>(NewIdentity(std::move(own_username), server_time));
  own_account_ = own_->AccountHash();
}

// Leaves own_ null and adds no server record. A caller passing a new State has to call AddServer
// itself, while a shared State already holds its server.
TestBackend::TestBackend(std::shared_ptr<State> state, events::Event server, Bytes own_account)
    : state_(std::move(state)),
      own_account_(std::move(own_account)),
      server_(std::make_unique<events::Event>(std::move(server))) {}

TestBackend::~TestBackend() = default;

std::unique_ptr<TestBackend> TestBackend::NewServerStore(std::string_view host) {
  // The constructor used here is private and so out of reach of std::make_unique, hence the plain
  // new.
  std::unique_ptr<TestBackend> b(new TestBackend(std::make_shared<State>(),
                                                 events::ConstructServerEvent(host), Bytes()));
  b->AddServer(b->server_->Footer.Hash);
  b->SetIsServer(true);
  return b;
}

// Only state_ is shared. The server event is copied, and finalize_mu_ and signer_ belong to each
// backend alone.
std::unique_ptr<TestBackend> TestBackend::ViewFor(BytesView account) const {
  return std::unique_ptr<TestBackend>(new TestBackend(state_, *server_, Bytes(account)));
}

TestScope TestBackend::Scope() const { return TestScope{state_, own_account_}; }

const events::Event& TestBackend::ServerEvent() const { return *server_; }
// own_ is set only by the public constructor, so it is null for backends made by NewServerStore or
// ViewFor.
const TestIdentity& TestBackend::Own() const {
  if (!own_) {
    std::fprintf(stderr, "TestBackend: a server store or a view has no own identity\n");
    std::abort();
  }
  return *own_;
}

// Builds the events in the order their hashes require: the account is finalized first because the
// key ring takes its hash as parent. The key ring is then signed with the same key pair whose
// public half it publishes.
TestIdentity TestBackend::MakeIdentity(std::string username) {
  auto sign_key = std::make_shared<const signkeypair::SignKeyPair>(
      Must(signkeypair::New(), "signkeypair::New"));
  auto box_key = std::make_shared<const keypair::KeyPair>(Must(keypair::New(), "keypair::New"));

  auto account_part = std::make_shared<events::EventPartAccount>();
  account_part->Username = username;
  account_part->ClientToken.resize(events::EventPartAccount::kClientTokenSize);
  // Random token bytes keep two accounts made with the same username distinct.
  randombytes_buf(account_part->ClientToken.data(), account_part->ClientToken.size());
  events::Event account(account_part);
  account.Header.ParentHash = server_->Footer.Hash;
  if (auto done = account.Finalize(nullptr); !done) std::abort();  // no Backend: cannot fail
  // The account does not pass through FinalizeWith, so the server time that FinalizeWith would
  // copy from the client time is set by hand, and the backend is bound separately below.
  account.Header.Auxiliary.ServerCreationTime = account.Header.ClientCreationTime;
  account.SetBackend(this);

  auto ring_part = std::make_shared<events::EventPartAccountKeyRing>();
  ring_part->PublicKey = box_key->PublicKey();
  ring_part->SigPublicKey = Bytes(sign_key->Pk());
  events::Event key_ring(ring_part);
  key_ring.Header.ParentHash = account.Footer.Hash;
  FinalizeWith(key_ring, *sign_key, Bytes());

  return TestIdentity{std::move(username), std::move(account), std::move(key_ring),
                      std::move(sign_key), std::move(box_key)};
}

// Only the key ring record gets `server_time`; the account record keeps Rec's default of 0. The
// headers of the returned events still hold the server time that finalizing copied from the client
// time, so header and record can differ.
TestIdentity TestBackend::NewIdentity(std::string username, uint64_t server_time) {
  TestIdentity id = MakeIdentity(std::move(username));
  AddAccount(id.AccountHash(), server_->Footer.Hash, id.username);
  AddKeyRing(id.KeyRingHash(), id.AccountHash(), id.sign_key->Pk(), server_time);
  return id;
}

void TestBackend::FinalizeAs(events::Event& event, const TestIdentity& who) {
  FinalizeWith(event, *who.sign_key, who.KeyRingHash());
}

// The lock covers the whole span in which signer_ is set, so a finalize on another thread cannot
// sign with this key. The mutex is recursive because FinalizeEvent takes it again on the same
// thread while Finalize is running.
void TestBackend::FinalizeWith(events::Event& event, const signkeypair::SignKeyPair& key,
                               BytesView key_ring_hash) {
  {
    std::lock_guard lock(finalize_mu_);
    signer_ = Signer{&key, Bytes(key_ring_hash)};
    auto done = event.Finalize(this);
    // Cleared before the result is checked: signer_ holds a raw pointer to the caller's key, which
    // need not outlive this call, and later direct finalizing has to fall back to the own
    // identity.
    signer_.reset();
    if (!done) {
      std::fprintf(stderr, "TestBackend: Finalize failed: %s\n", done.error().c_str());
      std::abort();
    }
  }
  event.Header.Auxiliary.ServerCreationTime = event.Header.ClientCreationTime;
}

// Signs as signer_ when FinalizeWith has set one, otherwise as the own identity, which aborts for
// a server store or a view. The author is set before the event is serialized for signing.
Result<void> TestBackend::FinalizeEvent(events::Event& event) {
  std::lock_guard lock(finalize_mu_);
  const signkeypair::SignKeyPair& key = signer_ ? *signer_->key : *Own().sign_key;
  const Bytes& ring = signer_ ? signer_->key_ring_hash : Own().KeyRingHash();
  // A key ring signs itself and cannot name its own hash as author before it is finalized, so its
  // AuthorHash is left as it is.
  if (event.EventType() != events::kinds::EventPartAccountKeyRing) event.Header.AuthorHash = ring;
  QUOR_TRY_ASSIGN(event.Footer.Signature,
                  key.Sign(util::JoinStringToBeSigned(event.PartsAsByteArrays()),
                           types::EventSignatureContext));
  return Ok();
}

// ---- filling the maps ----

namespace {

// Fills the fields that all record kinds share. Kinds whose Add method takes no server time keep
// 0, which is at or before any unsigned time asked for.
TestRecord Rec(BytesView hash, BytesView parent, uint64_t time = 0) {
  TestRecord r;
  r.hash = Bytes(hash);
  r.parent = Bytes(parent);
  r.time = time;
  return r;
}

}  // namespace

void TestBackend::AddServer(BytesView hash) {
  std::lock_guard lock(state_->mu);
  state_->servers.Add(Rec(hash, ""));
}

// The record is built before locking, so only the insertion runs under the mutex. Adding a hash
// that is already held replaces the earlier record, and Restore can bring the old value back.
void TestBackend::AddAccount(BytesView hash, BytesView server, std::string username) {
  TestRecord r = Rec(hash, server);
  r.username = std::move(username);
  std::lock_guard lock(state_->mu);
  state_->accounts.Add(std::move(r));
}

void TestBackend::AddKeyRing(BytesView hash, BytesView account, BytesView sig_public_key,
                             uint64_t server_time) {
  TestRecord r = Rec(hash, account, server_time);
  r.sig_public_key = Bytes(sig_public_key);
  std::lock_guard lock(state_->mu);
  state_->key_rings.Add(std::move(r));
}

// `author` holds the hash of the signing key ring, not of an account. The `member` field of the
// member event records is the opposite case: it holds an account hash.
void TestBackend::AddOrg(BytesView hash, BytesView server, BytesView author_key_ring) {
  TestRecord r = Rec(hash, server);
  r.author = Bytes(author_key_ring);
  std::lock_guard lock(state_->mu);
  state_->orgs.Add(std::move(r));
}

void TestBackend::AddOrgMember(BytesView hash, BytesView org, BytesView account, std::string state,
                               uint64_t server_time) {
  TestRecord r = Rec(hash, org, server_time);
  r.member = Bytes(account);
  r.state = std::move(state);
  std::lock_guard lock(state_->mu);
  state_->org_members.Add(std::move(r));
}

void TestBackend::AddChannel(BytesView hash, BytesView org, BytesView author_key_ring) {
  TestRecord r = Rec(hash, org);
  r.author = Bytes(author_key_ring);
  std::lock_guard lock(state_->mu);
  state_->channels.Add(std::move(r));
}

void TestBackend::AddChannelMember(BytesView hash, BytesView channel, BytesView account,
                                   std::string state, uint64_t server_time) {
  TestRecord r = Rec(hash, channel, server_time);
  r.member = Bytes(account);
  r.state = std::move(state);
  std::lock_guard lock(state_->mu);
  state_->channel_members.Add(std::move(r));
}

void TestBackend::AddSessionKey(BytesView hash, BytesView channel, BytesView author_key_ring,
                                uint64_t server_time) {
  TestRecord r = Rec(hash, channel, server_time);
  r.author = Bytes(author_key_ring);
  std::lock_guard lock(state_->mu);
  state_->session_keys.Add(std::move(r));
}

// A message hangs below its session key, so the channel is kept in a field of its own for
// FindMessageByHash to compare. The author is stored in `member` as an account hash, not in
// `author` as a key ring.
void TestBackend::AddMessage(BytesView hash, BytesView channel, BytesView session_key,
                             BytesView author_account, events::MessageCategory category,
                             uint64_t server_time) {
  TestRecord r = Rec(hash, session_key, server_time);
  r.member = Bytes(author_account);
  r.channel = Bytes(channel);
  r.category = category;
  std::lock_guard lock(state_->mu);
  state_->messages.Add(std::move(r));
}

// Takes the parent from the event's header and, for a key ring, the time from its
// ServerCreationTime, so the event has to be finalized and its server time set before this call.
Result<void> TestBackend::AddIdentityEvent(const events::Event& event) {
  const auto& h = event.Header;
  if (event.As<events::EventPartServer>()) {
    AddServer(event.Footer.Hash);
  } else if (const auto* acc = event.As<events::EventPartAccount>()) {
    AddAccount(event.Footer.Hash, h.ParentHash, acc->Username);
  } else if (const auto* ring = event.As<events::EventPartAccountKeyRing>()) {
    AddKeyRing(event.Footer.Hash, h.ParentHash, ring->SigPublicKey, h.Auxiliary.ServerCreationTime);
  } else {
    // The type name is copied into a Bytes because %s needs a terminated string.
    return Failf("cannot add %s", Bytes(event.EventType()).c_str());
  }
  return Ok();
}

void TestBackend::SetLookupFailure(std::optional<Error> err) {
  std::lock_guard lock(state_->mu);
  state_->lookup_failure = std::move(err);
}

void TestBackend::FailLookup(const std::string& op, std::optional<Error> err) {
  std::lock_guard lock(state_->mu);
  // Setting an error for an operation that already has one replaces it, and resetting one that has
  // none does nothing.
  if (err) {
    state_->op_failures.insert_or_assign(op, *err);
  } else {
    state_->op_failures.erase(op);
  }
}

void TestBackend::SetIsServer(bool is_server) {
  std::lock_guard lock(state_->mu);
  state_->is_server = is_server;
}

// ---- Backend lookups ----

events::ViewResult<events::Account> TestBackend::FindAccountByHash(BytesView hash) {
  // The string is the name FailLookup uses for this operation, so the two have to match exactly.
  // The same holds for the lookups below.
  return LookupView<events::Account>("FindAccountByHash", Scope(), &State::accounts, hash,
                                     MakeAccountView);
}

events::ViewResult<events::AccountKeyRing> TestBackend::FindAccountKeyRingByHash(BytesView hash) {
  return LookupView<events::AccountKeyRing>("FindAccountKeyRingByHash", Scope(), &State::key_rings,
                                            hash, MakeKeyRingView);
}

events::ViewResult<events::Channel> TestBackend::FindChannelByHash(BytesView hash) {
  return LookupView<events::Channel>("FindChannelByHash", Scope(), &State::channels, hash,
                                     MakeChannelView);
}

events::ViewResult<events::ChannelMemberEvent> TestBackend::FindChannelMemberEventByHash(
    BytesView hash) {
  return LookupView<events::ChannelMemberEvent>("FindChannelMemberEventByHash", Scope(),
                                                &State::channel_members, hash,
                                                MakeChannelMemberView);
}

events::ViewResult<events::ChannelSessionKey> TestBackend::FindChannelSessionKeyByHash(
    BytesView hash) {
  return LookupView<events::ChannelSessionKey>("FindChannelSessionKeyByHash", Scope(),
                                               &State::session_keys, hash, MakeSessionKeyView);
}

// Written out instead of using LookupView because the channel has to match too. A message added to
// channel "c1" but asked for with "c2" is found by hash, fails the comparison, leaves `rec` empty
// and answers ErrNoRows, just like an unknown hash.
events::ViewResult<events::Message> TestBackend::FindMessageByHash(BytesView hash,
                                                                   BytesView channel_hash) {
  std::optional<TestRecord> rec;
  {
    std::lock_guard lock(state_->mu);
    if (auto f = InjectedFailure(*state_, "FindMessageByHash")) return Fail(*f);
    const TestRecord* m = state_->messages.Find(hash);
    // Copied while the lock is held, because the pointer leads into a table that other threads may
    // change. The view is made from the copy after the lock is released.
    if (m != nullptr && m->channel == channel_hash) rec = *m;
  }
  if (!rec) return Fail(quorerr::ErrNoRows);
  return MakeMessageView(Scope(), std::move(*rec));
}

events::ViewResult<events::Org> TestBackend::FindOrgByHash(BytesView hash) {
  return LookupView<events::Org>("FindOrgByHash", Scope(), &State::orgs, hash, MakeOrgView);
}

events::ViewResult<events::OrgMemberEvent> TestBackend::FindOrgMemberEventByHash(BytesView hash) {
  return LookupView<events::OrgMemberEvent>("FindOrgMemberEventByHash", Scope(),
                                            &State::org_members, hash, MakeOrgMemberView);
}

events::ViewResult<events::Server> TestBackend::FindServerByHash(BytesView hash) {
  return LookupView<events::Server>("FindServerByHash", Scope(), &State::servers, hash,
                                    MakeServerView);
}

bool TestBackend::IsServer() const {
  std::lock_guard lock(state_->mu);
  return state_->is_server;
}

}  // namespace quor::testing
