/*
 * Plays one account's device against the loopback server, with its own key, event store and HTTP
 * client. Create seeds a new account on the server, while ForStore adopts one already seeded.
 * LogIn has to succeed before events are sent, polled or acknowledged, because those requests
 * carry the token it keeps. Outgoing events pass through Pack and Post, and Keep stores them with
 * the data the server added. Incoming ones pass from Poll to TakePoll, which stores them and moves
 * delta on for the next poll.
 */
#include "testing/loopback/test_account.h"

#include "quorapp/client_backend/account_secrets.h"
#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/construct/construct.h"
#include "quorapp/construct/new_channel.h"
#include "quorapp/serializer/serializer.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/authtoken/authtoken.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/serialize.h"
#include "quorlib/pad/pad.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/httputil.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <sodium.h>

namespace quor::loopback {

StoreDirs::StoreDirs() { dbutil::testing::ConfigureStoreDirs(dir_.path(), QUOR_SCHEMA_DIR); }

// Leaves the store and the seeded events unset; Create and ForStore fill them in before handing
// the account out.
TestAccount::TestAccount(std::string name, signkeypair::SignKeyPair device_key, CurlOptions http)
    : name_(std::move(name)),
      device_key_(std::move(device_key)),
      http_(std::make_unique<CurlClient>(std::move(http))) {}

TestAccount::~TestAccount() = default;

Result<std::unique_ptr<TestAccount>> TestAccount::Create(LoopbackServer& server, CurlOptions http,
                                                         std::string name) {
  QUOR_TRY_ASSIGN(auto key, signkeypair::New());
  std::unique_ptr<TestAccount> a(new TestAccount(std::move(name), std::move(key), std::move(http)));
  // A random id gives each account a store name of its own, so several can live in one test.
  Bytes storage_id(16, '\0');
  randombytes_buf(storage_id.data(), storage_id.size());
  QUOR_TRY_ASSIGN(a->store_, client_backend::ClientBackend::New(util::HexLower(storage_id),
                                                                storage::volatilestorage::New()));
  {
    // Seeding is given this account's own device key, so the server's device record matches the
    // key that Proof signs with later.
    bootstrap::ClientBackendBootstrap adapter(*a->store_);
    QUOR_TRY_ASSIGN(a->seeded_, server.SeedAccount(adapter, SeedRequest{a->name_, "correct horse",
                                                                        &a->device_key_}));
  }
  for (events::Event& e : a->seeded_.events) e.SetBackend(a->store_.get());
  QUOR_TRY_ASSIGN(auto tx, a->store_->StartWriteTransaction());
  // The result is checked only after the transaction is closed, so that a failed write doesn't
  // return with it still open.
  auto marked = a->store_->StoreLocalAccount(*tx, a->AccountHash());
  QUOR_TRY(tx->Close());
  QUOR_TRY(marked);
  QUOR_TRY(a->store_->StoreEventBucket(
      events::EventBucket(a->seeded_.events.begin(), a->seeded_.events.end())));
  return a;
}

// Writes nothing to the store and sends nothing to the server: the seeded events are only pointed
// at the given store. The caller must have seeded the account and filled the store.
std::unique_ptr<TestAccount> TestAccount::ForStore(
    CurlOptions http, std::string name, SeededAccount seeded, signkeypair::SignKeyPair device_key,
    std::shared_ptr<client_backend::ClientBackend> store) {
  std::unique_ptr<TestAccount> a(
      new TestAccount(std::move(name), std::move(device_key), std::move(http)));
  a->seeded_ = std::move(seeded);
  a->store_ = std::move(store);
  for (events::Event& e : a->seeded_.events) e.SetBackend(a->store_.get());
  return a;
}

// Before LogIn the token is empty and so is the header, which the server counts as a violation.
HeaderList TestAccount::SessionHeader() const {
  return {{"Session-Token", util::Base64Std(token_)}};
}

// Each identifier is the event's hash joined with the server's hint, in base64. Tests replace or
// drop entries by position, so the order matters.
HeaderList TestAccount::AuthHeaders() const {
  const auto& acc = seeded_.Account();
  const auto& dev = seeded_.Device();
  return {
      {"Account-Identifier",
       util::Base64Std(util::JoinHashIDWithHint(acc.Footer.Hash, acc.Header.Auxiliary.ServerHint))},
      {"Device-Identifier",
       util::Base64Std(util::JoinHashIDWithHint(dev.Footer.Hash, dev.Header.Auxiliary.ServerHint))},
      {"Build-Identifier", std::string(kBuildIdentifier)},
  };
}

// The signature covers the fields above it and is therefore made last. If making the token or the
// signature fails, that field stays empty and no error is reported here; an empty token is then
// refused for not being 32 bytes.
authdevsig::AuthenticateDeviceData TestAccount::Proof(BytesView token) const {
  authdevsig::AuthenticateDeviceData d;
  d.AccountServerHint = seeded_.Account().Header.Auxiliary.ServerHint;
  d.DeviceServerHint = seeded_.Device().Header.Auxiliary.ServerHint;
  d.Username = name_;
  if (auto t = authtoken::New()) d.AuthToken = *t;
  d.AuthPubKey = Bytes(device_key_.Pk());
  if (auto sig = authdevsig::Sign(device_key_, token, types::ServiceDomain, d)) {
    d.AuthSignature = std::move(*sig);
  }
  // Set after signing, as the hashes are not part of the signed text.
  d.AccountHashID = AccountHash();
  d.DeviceHashID = DeviceHash();
  return d;
}

Result<void> TestAccount::LogIn() {
  CurlReply started = http_->Send("GET", "action/start-new-session",
                                  {{"Build-Identifier", std::string(kBuildIdentifier)}});
  if (!started.ok || started.status != 200) {
    return Failf("start-new-session: %d %s", started.status, started.error.c_str());
  }
  // Kept before the device is authenticated, because the proof and the session header both need
  // it. If the next step fails, token_ names a session bound to no device.
  token_ = started.body;
  QUOR_TRY_ASSIGN(std::string body, authdevsig::MarshalJSON(Proof(token_)));
  HeaderList headers = SessionHeader();
  for (auto& h : AuthHeaders()) headers.push_back(std::move(h));
  CurlReply auth = http_->Send("POST", "action/account/authenticate-device", headers, body);
  if (!auth.ok || auth.status != 200) {
    // A refusal is explained by the server's header; without one, the transport's error is used.
    return Failf("authenticate-device: %d %s", auth.status,
                 std::string(auth.First("Error-Message").value_or(auth.error)).c_str());
  }
  return Ok();
}

Result<container::Container> TestAccount::Pack(const events::EventBucket& bucket) {
  container::Container c;
  c.EventBucket = bucket;
  QUOR_TRY(store_->GatherBucketHints(bucket, c.ServerHints));
  return c;
}

// An empty hash adds no header. One that is given must already be in the store, because its hint
// is read from the stored row; otherwise this fails.
Result<HeaderList> TestAccount::Ids(BytesView org, BytesView channel) {
  HeaderList h;
  if (!org.empty()) {
    QUOR_TRY_ASSIGN(auto row, store_->FindOrgByHash(org));
    h.emplace_back("Org-Identifier",
                   util::Base64Std(util::JoinHashIDWithHint(org, row->GetServerHint())));
  }
  if (!channel.empty()) {
    QUOR_TRY_ASSIGN(auto row, store_->FindChannelByHash(channel));
    h.emplace_back("Channel-Identifier",
                   util::Base64Std(util::JoinHashIDWithHint(channel, row->GetServerHint())));
  }
  return h;
}

// Everything is built before the request goes out, so an unknown org or channel sends nothing. The
// reply comes back unjudged, which lets a test look at a refusal itself.
Result<CurlReply> TestAccount::Post(std::string_view action, const events::EventBucket& bucket,
                                    BytesView org, BytesView channel) {
  QUOR_TRY_ASSIGN(container::Container c, Pack(bucket));
  QUOR_TRY_ASSIGN(HeaderList headers, Ids(org, channel));
  for (auto& h : SessionHeader()) headers.push_back(std::move(h));
  // A message notifies nobody.
  if (action == "send-message") headers.push_back({"Push-Notifications", "AA=="});
  return http_->Send("POST", "action/account/" + std::string(action), headers, c.MarshalToBytes());
}

// Only the auxiliary header is taken from the answer; the rest of each event stays as it was sent.
// The answer must hold the same events in the same order, matched by hash. On a mismatch nothing
// is stored, but events before it in the bucket have already been updated.
Result<void> TestAccount::Keep(events::EventBucket& bucket, const CurlReply& reply) {
  if (!reply.ok || reply.status != 200) return Failf("Keep: status %d", reply.status);
  auto answered = events::UnmarshalEventBucket(reply.body, store_.get());
  // A reply that isn't a bucket is tried as one bare event.
  if (!answered) {
    QUOR_TRY_ASSIGN(events::Event one, events::DeserializeEvent(reply.body, store_.get()));
    answered = events::EventBucket{std::move(one)};
  }
  if (answered->size() != bucket.size()) {
    return Failf("Keep: %zu events answered for %zu sent", answered->size(), bucket.size());
  }
  for (size_t i = 0; i < bucket.size(); ++i) {
    if ((*answered)[i].Footer.Hash != bucket[i].Footer.Hash) return Fail("Keep: another event");
    bucket[i].Header.Auxiliary = (*answered)[i].Header.Auxiliary;
  }
  return store_->StoreEventBucket(bucket);
}

// On success the caller's bucket holds the server's additions. A transport failure reads "action:
// error" and a refusal "status: message", such as "400: username is changed with change-username",
// which tests compare literally.
Result<void> TestAccount::Send(std::string_view action, events::EventBucket& bucket, BytesView org,
                               BytesView channel) {
  QUOR_TRY_ASSIGN(CurlReply reply, Post(action, bucket, org, channel));
  if (!reply.ok) return Failf("%s: %s", std::string(action).c_str(), reply.error.c_str());
  if (reply.status != 200) {
    return Failf("%d: %s", reply.status,
                 std::string(reply.First("Error-Message").value_or("")).c_str());
  }
  return Keep(bucket, reply);
}

Result<void> TestAccount::Learn(const TestAccount& other) { return Learn(other.seeded_); }

// Takes only the account and key ring events, not the device's. They are copied by way of their
// serialized form, so that the copies belong to this store and not to the other account's.
Result<void> TestAccount::Learn(const SeededAccount& other) {
  events::EventBucket bucket;
  for (const events::Event* e : {&other.Account(), &other.KeyRing()}) {
    QUOR_TRY_ASSIGN(events::Event copy, events::DeserializeEvent(e->Serialize(), store_.get()));
    bucket.push_back(std::move(copy));
  }
  return store_->StoreEventBucket(bucket);
}

Result<events::EventBucket> TestAccount::OrgEvents(std::string_view name) {
  QUOR_TRY_ASSIGN(events::Event org, construct::OrgEvent(*store_, name));
  // The empty previous hash makes this the first link in the org's chain of member events. The
  // caller still has to send both events.
  QUOR_TRY_ASSIGN(events::Event owner,
                  construct::OrgMemberEventEvent(*store_, org.Footer.Hash, {}, KeyRingHash(), 'o'));
  return events::EventBucket{std::move(org), std::move(owner)};
}

Result<events::Event> TestAccount::OrgMember(BytesView org, const TestAccount& member, char state) {
  return OrgMember(org, member.seeded_, state);
}

Result<events::Event> TestAccount::OrgMember(BytesView org, const SeededAccount& member,
                                             char state) {
  QUOR_TRY_ASSIGN(auto org_view, store_->FindOrgByHash(org));
  Bytes prev;
  // The new event follows the last member event this store knows, so earlier ones must be kept or
  // polled first. Otherwise it would continue from an outdated link.
  if (auto last = org_view->LastMemberEvent()) prev = (*last)->GetHash();
  return construct::OrgMemberEventEvent(*store_, org, prev, member.KeyRing().Footer.Hash, state);
}

Result<events::EventBucket> TestAccount::ChannelEvents(BytesView org,
                                                       std::span<TestAccount* const> members) {
  std::vector<const SeededAccount*> seeded;
  for (TestAccount* m : members) seeded.push_back(&m->seeded_);
  return ChannelEventsWith(org, seeded);
}

Result<events::EventBucket> TestAccount::ChannelEventsWith(
    BytesView org, std::span<const SeededAccount* const> members) {
  QUOR_TRY_ASSIGN(auto own_ring, store_->MyKeyRingRow());
  QUOR_TRY_ASSIGN(keypair::KeyPair own_pair, client_backend::KeyPair(*store_, *own_ring));
  QUOR_TRY_ASSIGN(auto org_view, store_->FindOrgByHash(org));
  std::vector<construct::NewChannelAccount> others;
  for (const SeededAccount* m : members) {
    // Fails for a member whose key ring isn't in the store, so Learn has to come first. Only the
    // public key is passed on for others; the private one is needed for this account alone.
    QUOR_TRY_ASSIGN(auto ring, store_->FindAccountKeyRingByHash(m->KeyRing().Footer.Hash));
    keypair::KeyPairExport pub;
    pub.PublicKey = m->KeyRing().As<events::EventPartAccountKeyRing>()->PublicKey;
    others.push_back({std::move(ring), std::move(pub)});
  }
  return construct::NewChannelEvents(*store_, *own_ring, own_pair, *org_view, {}, "general", "talk",
                                     others);
}

Result<events::Event> TestAccount::TextMessage(BytesView channel, std::string_view text,
                                               std::optional<Bytes> prev) {
  return TextMessageOn(*store_, KeyRingHash(), channel, text, std::move(prev));
}

Result<events::Event> TestAccount::TextMessageOn(client_backend::ClientBackend& store,
                                                 BytesView key_ring, BytesView channel,
                                                 std::string_view text, std::optional<Bytes> prev) {
  QUOR_TRY_ASSIGN(auto channel_row, store.FindChannelRowByHash(channel));
  QUOR_TRY_ASSIGN(auto key_row, store.LatestSessionKeyRow(*channel_row));
  QUOR_TRY_ASSIGN(auto share, store.SessionKeyShare(*key_row));
  QUOR_TRY_ASSIGN(auto session_key, store.SessionKey(*share));
  QUOR_TRY_ASSIGN(Bytes plain, serializer::NewUtf8Serializer(std::string(text))->Serialize());
  // Padding has to happen before encryption, and a reader undoes the two in reverse order.
  QUOR_TRY_ASSIGN(Bytes padded, pad::PadPlaintext(plain));
  QUOR_TRY_ASSIGN(Bytes content, session_key->Encrypt(padded));
  // Without a given prev the message follows the latest one in the store, or none if the channel
  // is still empty. A prev that is given but empty is used as it is, so a test can start a second
  // chain on purpose.
  if (!prev) {
    prev = Bytes();
    if (auto last = store.LatestMessageInChannelForCategory(channel, 1)) {
      prev = (*last)->GetHash();
    }
  }
  return construct::MessageEvent(store, key_ring, events::MessageCategoryRegular,
                                 events::ChainKnowledgeFull, content, {}, key_row->GetHash(),
                                 *prev);
}

// Asks from the delta that the last TakePoll kept. Polling again without taking the reply sends
// the same delta.
CurlReply TestAccount::Poll() {
  HeaderList headers = SessionHeader();
  headers.emplace_back("Delta", delta);
  return http_->Send("GET", "action/account/poll-notification", headers);
}

Result<events::EventBucket> TestAccount::TakePoll(const CurlReply& reply) {
  if (!reply.ok || reply.status != 200) return Failf("TakePoll: status %d", reply.status);
  // An empty body means no news, and delta stays where it was.
  if (reply.body.empty()) return events::EventBucket{};
  util::BytesReader reader(reply.body);
  QUOR_TRY_ASSIGN(container::Container c, container::Unmarshal(reader, store_.get()));
  // The container is stored before delta moves, so after a failure the next Poll asks from the
  // same point again. It also has to be stored before its events are moved out to the caller.
  QUOR_TRY(store_->StoreContainer(c));
  delta = std::string(reply.First("Delta").value_or(""));
  return std::move(c.EventBucket);
}

// The token is sent just as the caller gives it, without encoding.
CurlReply TestAccount::Ack(std::string_view ack_token) {
  HeaderList headers = SessionHeader();
  headers.emplace_back("Ack-Token", std::string(ack_token));
  return http_->Send("POST", "action/account/notify-ack", headers);
}

}  // namespace quor::loopback
