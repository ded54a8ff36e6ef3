#pragma once

// A store with a real local account and two peers, and the makers of the events that reach
// it: an organisation and a channel created by a peer, session-key shares, messages of each
// kind. Every event is built and signed as its author's device would, and "received" with a
// server time and hint. Tests only.

#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorapp/client_backend/caches.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/construct/construct.h"
#include "quorapp/construct/new_channel.h"
#include "quorapp/serializer/serializer.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/events/account.h"
#include "quorlib/events/account_key_ring.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/container/container.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/message.h"
#include "quorlib/events/retention_policy.h"
#include "quorlib/events/server.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/keypair/keypair.h"
#include "quorlib/pad/pad.h"
#include "quorlib/quorerr/store_event_error.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/symmetric/symmetric.h"
#include "quorlib/types/constants.h"
#include "quorlib/types/integration.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"
#include "testing/store/backend_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quor::client_backend::testing {

inline constexpr std::string_view kHost = "test.example";

template <class T>
T MustOk(Result<T> r, const char* what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().Text();
    std::abort();
  }
  return std::move(*r);
}
inline void MustOk(Result<void> r, const char* what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().Text();
    std::abort();
  }
}

inline Bytes RandomBytes(size_t n) {
  Bytes b(n, '\0');
  randombytes_buf(b.data(), n);
  return b;
}

// A Backend that signs as one key ring (the device of a peer); it looks nothing up.
class TestSigner final : public events::Backend {
 public:
  TestSigner(const signkeypair::SignKeyPair& key, Bytes key_ring) : key_(key), ring_(key_ring) {}
  Result<void> FinalizeEvent(events::Event& event) override {
    if (event.EventType() != events::kinds::EventPartAccountKeyRing)
      event.Header.AuthorHash = ring_;
    QUOR_TRY_ASSIGN(event.Footer.Signature,
                    key_.Sign(util::JoinStringToBeSigned(event.PartsAsByteArrays()),
                              types::EventSignatureContext));
    return Ok();
  }
  events::ViewResult<events::Account> FindAccountByHash(BytesView h) override {
    return events::NullBackend().FindAccountByHash(h);
  }
  events::ViewResult<events::AccountKeyRing> FindAccountKeyRingByHash(BytesView h) override {
    return events::NullBackend().FindAccountKeyRingByHash(h);
  }
  events::ViewResult<events::Channel> FindChannelByHash(BytesView h) override {
    return events::NullBackend().FindChannelByHash(h);
  }
  events::ViewResult<events::ChannelMemberEvent> FindChannelMemberEventByHash(
      BytesView h) override {
    return events::NullBackend().FindChannelMemberEventByHash(h);
  }
  events::ViewResult<events::ChannelSessionKey> FindChannelSessionKeyByHash(BytesView h) override {
    return events::NullBackend().FindChannelSessionKeyByHash(h);
  }
  events::ViewResult<events::Message> FindMessageByHash(BytesView h, BytesView c) override {
    return events::NullBackend().FindMessageByHash(h, c);
  }
  events::ViewResult<events::Org> FindOrgByHash(BytesView h) override {
    return events::NullBackend().FindOrgByHash(h);
  }
  events::ViewResult<events::OrgMemberEvent> FindOrgMemberEventByHash(BytesView h) override {
    return events::NullBackend().FindOrgMemberEventByHash(h);
  }
  events::ViewResult<events::Server> FindServerByHash(BytesView h) override {
    return events::NullBackend().FindServerByHash(h);
  }
  bool IsServer() const override { return false; }

 private:
  const signkeypair::SignKeyPair& key_;
  Bytes ring_;
};

// What the server does to an event it stores: a server time (the author's time, so that the
// creation-time window holds) and a hint.
inline void Receive(events::Event& e) {
  e.Header.Auxiliary.ServerCreationTime = e.Header.ClientCreationTime;
  e.Header.Auxiliary.ServerHint = RandomBytes(48);
  e.SetBackend(nullptr);
}

// Another account with its own device: account and key ring events and its keys.
struct Peer {
  std::string name;
  std::unique_ptr<signkeypair::SignKeyPair> sign;
  std::unique_ptr<keypair::KeyPair> box;
  events::Event account{std::make_shared<events::EventPartAccount>()};
  events::Event keyRing{std::make_shared<events::EventPartAccountKeyRing>()};
  std::unique_ptr<TestSigner> signer;

  const Bytes& AccountHash() const { return account.Footer.Hash; }
  const Bytes& KeyRingHash() const { return keyRing.Footer.Hash; }
};

inline std::unique_ptr<Peer> MakePeer(BytesView server_hash, std::string name) {
  auto p = std::make_unique<Peer>();
  p->name = name;
  p->sign =
      std::make_unique<signkeypair::SignKeyPair>(MustOk(signkeypair::New(), "signkeypair::New"));
  p->box = std::make_unique<keypair::KeyPair>(MustOk(keypair::New(), "keypair::New"));
  TestSigner self(*p->sign, Bytes());
  p->account = construct::AccountEvent(self, server_hash, name, RandomBytes(32), "", "");
  Receive(p->account);
  auto ring = std::make_shared<events::EventPartAccountKeyRing>();
  ring->PublicKey = p->box->PublicKey();
  ring->SigPublicKey = Bytes(p->sign->Pk());
  ring->Auxiliary.Keys = RandomBytes(64);  // sealed for its own account: opaque here
  p->keyRing = events::Event(ring);
  p->keyRing.Header.ParentHash = p->AccountHash();
  MustOk(p->keyRing.Finalize(&self), "key ring Finalize");
  Receive(p->keyRing);
  p->signer = std::make_unique<TestSigner>(*p->sign, p->KeyRingHash());
  return p;
}

// The organisation view NewChannelEvents reads (only its newest member event), for building a
// channel in the same container as its organisation.
class OrgStub final : public events::Org {
 public:
  OrgStub(Bytes hash, Bytes last_member) : hash_(std::move(hash)), last_(std::move(last_member)) {}
  Bytes GetHash() const override { return hash_; }
  Bytes GetServerHint() const override { return Bytes(); }
  events::ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override {
    return Fail("OrgStub");
  }
  events::ViewResult<events::Server> GetParent() const override { return Fail("OrgStub"); }
  events::ViewResult<events::OrgMemberEvent> LastMemberEvent() const override {
    return std::make_shared<MemberStub>(last_);
  }
  events::ViewResult<events::OrgMemberEvent> LastOrgMemberEventAtTime(uint64_t) const override {
    return Fail("OrgStub");
  }
  events::ViewResult<events::OrgMemberEvent> OrgMemberEventAtTime(const events::Account&,
                                                                  uint64_t) const override {
    return Fail("OrgStub");
  }

 private:
  class MemberStub final : public events::OrgMemberEvent {
   public:
    explicit MemberStub(Bytes h) : h_(std::move(h)) {}
    Bytes GetHash() const override { return h_; }
    Bytes GetServerHint() const override { return Bytes(); }
    events::ViewResult<events::Org> GetParent() const override { return Fail("OrgStub"); }
    Result<uint64_t> GetServerCreationTime() const override { return uint64_t{0}; }
    std::string GetState() const override { return "o"; }

   private:
    Bytes h_;
  };
  Bytes hash_, last_;
};

// One channel of an organisation of bob's, with alice (local) and carol as members, as
// alice's device receives it (with her share only).
struct ChannelEvents {
  events::EventBucket events;  // the organisation's and the channel's events, received
  Bytes org, channel, key;
  std::unique_ptr<symmetric::SymmetricKey> sessionKey;
};

// An attachment as a message body lists it.
struct TestAttachment {
  Bytes id = RandomBytes(32);
  uint64_t creationTime = 1234;
  int64_t length = 4096;
  Bytes digest = RandomBytes(32), mac = RandomBytes(16), key = RandomBytes(32);
};

// While it lives, the store's central connection refuses the rollback to the savepoint of
// the messages stored ahead of their signature checks ("ROLLBACK TO verify_ahead": SQLite
// answers "not authorized" and leaves the write's transaction open), and counts the
// refusals. It holds the connection's authorizer: one at a time.
class AheadRollbackRefused {
 public:
  explicit AheadRollbackRefused(ClientBackend& backend)
      : db_(BackendInternals(backend).centralConnection().Raw()) {
    sqlite3_set_authorizer(db_, &Judge, this);
  }
  ~AheadRollbackRefused() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  AheadRollbackRefused(const AheadRollbackRefused&) = delete;
  AheadRollbackRefused& operator=(const AheadRollbackRefused&) = delete;

  int refusals() const { return refusals_.load(); }

 private:
  static int Judge(void* self, int action, const char* op, const char* name, const char*,
                   const char*) {
    if (action == SQLITE_SAVEPOINT && op != nullptr && name != nullptr &&
        std::string_view(op) == "ROLLBACK" && std::string_view(name) == "verify_ahead") {
      ++static_cast<AheadRollbackRefused*>(self)->refusals_;
      return SQLITE_DENY;
    }
    return SQLITE_OK;
  }

  sqlite3* db_;
  std::atomic<int> refusals_{0};
};

class IngestFixture : public BackendFixture {
 protected:
  void SetUp() override {
    secrets_ = storage::volatilestorage::New();
    BackendFixture::SetUp();
    if (HasFatalFailure()) return;
    bootstrap::ClientBackendBootstrap adapter(*backend_);
    auto device = MustOk(signkeypair::New(), "signkeypair::New");
    auto made = bootstrap::BootstrapNewAccount(adapter, "alice", kHost, RandomBytes(32), "laptop",
                                               "pass phrase", "linux", "6.1", device);
    ASSERT_TRUE(made) << made.error().Text();
    own_ = std::move(*made);
    for (auto& e : own_) Receive(e);
    InWrite([&](WriteTx& tx) {
      MustOk(backend_->StoreLocalAccount(tx, OwnAccount()), "StoreLocalAccount");
    });
    StoreOk(events::EventBucket(own_.begin(), own_.end()));

    bob_ = MakePeer(ServerHash(), "bob");
    carol_ = MakePeer(ServerHash(), "carol");
    StoreOk({bob_->account, bob_->keyRing, carol_->account, carol_->keyRing});
  }

  const Bytes& ServerHash() const { return own_[0].Footer.Hash; }
  const Bytes& OwnAccount() const { return own_[1].Footer.Hash; }
  const Bytes& OwnKeyRing() const { return own_[2].Footer.Hash; }

  void StoreOk(const events::EventBucket& bucket) {
    auto stored = backend_->StoreEventBucket(bucket);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // The id of `channel`'s newest message of `category` (0: of any) as the database holds
  // it, read past the caches with the statement of the store's newest-message reader
  // (childDatabaseQuery); empty when there is none.
  Bytes NewestMessageInDatabase(BytesView channel, uint16_t category) {
    MessageRow probe;
    probe.Channel = Bytes(channel);
    probe.Category = category;
    probe.internals().backend = backend_.get();
    const ChildRowLookupData lookup = probe.childLookupData();
    auto tx = MustOk(backend_->StartReadTransactionForChannel(childDbSchema(lookup)), "read");
    std::vector<dbutil::Arg> args{dbutil::Blob(lookup.ParentHash)};
    if (category != 0) args.emplace_back(static_cast<int>(category));
    Bytes id, rowNumber;
    MustOk(tx->QueryRow(childDatabaseQuery(lookup), args)
               .Scan({dbutil::Dest::Blob(&id), dbutil::Dest::Blob(&rowNumber)}),
           "the newest message in the database");
    (void)tx->Close();
    return id;
  }

  // The container as the server sends it: written to bytes and read back.
  static container::Container OverTheWire(const container::Container& c) {
    Bytes wire = c.MarshalToBytes();
    util::BytesReader reader(wire);
    return MustOk(container::Unmarshal(reader, nullptr), "Unmarshal");
  }
  static container::Container ContainerOf(const events::EventBucket& bucket) {
    container::Container c;
    c.EventBucket = bucket;
    return OverTheWire(c);
  }

  // Bob's organisation (bob owner, alice and carol members) and its channel, all received.
  ChannelEvents MakeChannel(std::string_view name) {
    ChannelEvents out;
    TestSigner& bob = *bob_->signer;
    auto org = MustOk(construct::OrgEvent(bob, "org of " + std::string(name)), "OrgEvent");
    out.org = org.Footer.Hash;
    auto m0 =
        MustOk(construct::OrgMemberEventEvent(bob, out.org, "", bob_->KeyRingHash(), 'o'), "om");
    auto m1 = MustOk(
        construct::OrgMemberEventEvent(bob, out.org, m0.Footer.Hash, OwnKeyRing(), 'm'), "om");
    auto m2 = MustOk(
        construct::OrgMemberEventEvent(bob, out.org, m1.Footer.Hash, carol_->KeyRingHash(), 'm'),
        "om");
    out.events = {org, m0, m1, m2};

    OrgStub orgView(out.org, m2.Footer.Hash);
    auto bobRing = MustOk(backend_->FindAccountKeyRingByHash(bob_->KeyRingHash()), "bob ring");
    std::vector<construct::NewChannelAccount> members;
    for (const Bytes& ring : {OwnKeyRing(), carol_->KeyRingHash()}) {
      auto view = MustOk(backend_->FindAccountKeyRingByHash(ring), "member ring");
      auto row = MustOk(backend_->FindAccountKeyRingRowByHash(ring), "member ring row");
      members.push_back({view, keypair::KeyPairExport{row->Public_key, ""}});
    }
    auto channel = MustOk(construct::NewChannelEvents(bob, *bobRing, *bob_->box, orgView, "", name,
                                                      "purpose of " + std::string(name), members),
                          "NewChannelEvents");
    out.channel = channel[0].Footer.Hash;
    out.key = channel[2].Footer.Hash;
    for (auto& e : channel) {
      if (auto* share = e.As<events::EventPartChannelSessionKeyShare>()) {
        if (share->RecipientKeyringHash == bob_->KeyRingHash()) {
          auto opener = bob_->box->DecrypterForPublicKey(bob_->box->Pk());
          out.sessionKey = std::make_unique<symmetric::SymmetricKey>(
              MustOk(symmetric::NewFromCipherText(opener, share->Content), "session key"));
        }
        // The server hands a device only the shares addressed to its own account.
        if (share->RecipientKeyringHash != OwnKeyRing()) continue;
      }
      out.events.push_back(e);
    }
    for (auto& e : out.events) Receive(e);
    return out;
  }

  // The padded body encrypted with the channel's session key.
  static Bytes Seal(const ChannelEvents& ch, const serializer::Serializer& body) {
    Bytes plain = MustOk(body.Serialize(), "Serialize");
    Bytes padded = MustOk(pad::PadPlaintext(plain), "PadPlaintext");
    return MustOk(ch.sessionKey->Encrypt(padded), "Encrypt");
  }
  static Bytes TextBody(const ChannelEvents& ch, std::string text) {
    return Seal(ch, *serializer::NewUtf8Serializer(std::move(text)));
  }
  // A JSON body with Text, Attachments (when any) and Highlighted.
  static Bytes JSONBody(const ChannelEvents& ch, std::string text,
                        const std::vector<TestAttachment>& attachments) {
    nlohmann::json members = {{"Text", text}, {"Highlighted", {"someone"}}};
    if (!attachments.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& a : attachments) {
        list.push_back({{"Id", util::Base64Std(a.id)},
                        {"Creation_time", a.creationTime},
                        {"Ciphertext_length", a.length},
                        {"Ciphertext_digest", util::Base64Std(a.digest)},
                        {"Ciphertext_mac", util::Base64Std(a.mac)},
                        {"Encryption_key", util::Base64Std(a.key)},
                        {"FileName", "file.bin"}});
      }
      members["Attachments"] = util::Base64Std(list.dump());
    }
    return Seal(ch, *MustOk(serializer::NewJSONSerializer(members), "NewJSONSerializer"));
  }

  // A regular message of `signer`'s author in the channel, following `prev`, received.
  static events::Event Message(events::Backend& signer, const ChannelEvents& ch, BytesView content,
                               BytesView prev,
                               events::ChainKnowledge ck = events::ChainKnowledgePartial,
                               events::MessageCategory category = events::MessageCategoryRegular) {
    auto e = MustOk(construct::MessageEvent(signer, "", category, ck, content, {}, ch.key, prev),
                    "MessageEvent");
    Receive(e);
    return e;
  }
  // An inbound integration message: no author, its content sealed to the key's integration
  // key pair.
  static events::Event IntegrationMessage(const ChannelEvents& ch, std::string text,
                                          BytesView prev) {
    Bytes data = nlohmann::json({{"Source", "ci"}}).dump();
    Bytes json = MustOk(types::MarshalInboundIntegrationMessageContent({text, data}), "Marshal");
    return IntegrationMessageWithContent(ch, SealForIntegration(ch, json), prev);
  }
  // `plain` sealed to the integration key pair of the channel's session key.
  static Bytes SealForIntegration(const ChannelEvents& ch, BytesView plain) {
    const events::EventPartChannelSessionKey* key = nullptr;
    for (const auto& e : ch.events) {
      if (e.Footer.Hash == ch.key) key = e.As<events::EventPartChannelSessionKey>();
    }
    auto pair =
        MustOk(keypair::Import(*ch.sessionKey, key->IntegrationPublicKey, key->IntegrationSecret),
               "Import");
    return MustOk(pair.EncryptWithPublicKey(plain), "EncryptWithPublicKey");
  }
  // An inbound integration message of the channel with `content` as its encrypted content,
  // whatever that holds.
  static events::Event IntegrationMessageWithContent(const ChannelEvents& ch, BytesView content,
                                                     BytesView prev) {
    auto e = MustOk(
        events::ConstructMessageEvent("", events::MessageCategoryRegular,
                                      events::ChainKnowledgeFull, content, {}, ch.key, prev, false),
        "ConstructMessageEvent");
    MustOk(e.Finalize(nullptr), "Finalize");
    Receive(e);
    return e;
  }
  // A retention policy of the channel, travelling wrapped.
  static events::Event RetentionPolicyEvent(events::Backend& signer, const ChannelEvents& ch,
                                            int32_t days, int32_t messages, BytesView prev = "") {
    auto part = std::make_shared<events::EventPartChannelRetentionPolicy>();
    part->MaxDays = days;
    part->MaxMessages = messages;
    events::Event e(part);
    e.Header.ParentHash = ch.key;
    e.Header.PrevHash = Bytes(prev);
    MustOk(e.Finalize(&signer), "Finalize");
    Receive(e);
    return e;
  }
  static events::Event Deletion(events::Backend& signer, const ChannelEvents& ch,
                                BytesView target) {
    auto e = MustOk(construct::DeleteMessagesEvent(signer, ch.key, events::MessageCategoryRegular,
                                                   {Bytes(target)}),
                    "DeleteMessagesEvent");
    Receive(e);
    return e;
  }

  std::vector<events::Event> own_;  // server, account, key ring, device of alice (local)
  std::unique_ptr<Peer> bob_, carol_;
};

}  // namespace quor::client_backend::testing
