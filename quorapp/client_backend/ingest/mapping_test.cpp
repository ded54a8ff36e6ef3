// The rows that single events map to, and the cases in which they map to none.

#include "quorapp/client_backend/ingest/mapping.h"

#include "quorapp/types/channel_message_content.h"
#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/channel_hwm.h"
#include "quorlib/events/device.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/profile.h"
#include "testing/store/ingest_world.h"

namespace quor::client_backend::testing {
namespace {

// Feeds single events to the store's eventToRow and checks the row, the store flag or the error
// text that comes back. The fixture stores one channel first, and nearly every mapping runs inside
// a write on that channel. Map only maps; MapAndStore also writes the row, which the "only when
// newer" tests need because the mapping compares with what the store already holds. All mappings
// of a test share one session-key map, so an entry left by one call answers later ones. Cases that
// expect an error call eventToRow directly, because Map asserts success.
class MappingTest : public IngestFixture {
 protected:
  void SetUp() override {
    IngestFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the channel would be built on a half-made world.
    if (HasFatalFailure()) return;
    ch_ = MakeChannel("mapping");
    StoreOk(ch_.events);
  }

  // The mapping of `e` inside a write of the channel's database (committed).
  std::pair<std::shared_ptr<Row>, bool> Map(const events::Event& e) {
    // Starts as a null row and false. A failed assertion in the lambda leaves only the lambda, so
    // the caller then gets this pair and must cope with a null row.
    std::pair<std::shared_ptr<Row>, bool> out;
    InChannelWrite(ch_.channel, [&](WriteTx& tx) {
      auto mapped = internals().eventToRow(&tx, e, csk_);
      ASSERT_TRUE(mapped) << mapped.error().Text();
      out = *mapped;
    });
    return out;
  }
  // Maps and stores `e`; the row.
  template <class T>
  std::shared_ptr<T> MapAndStore(const events::Event& e) {
    // Mapping and storing are two separate writes: side effects of the mapping, such as attachment
    // rows, are committed before the row itself is stored.
    auto [row, store] = Map(e);
    EXPECT_TRUE(store);
    if (!row) return nullptr;
    InChannelWrite(ch_.channel,
                   [&](WriteTx& tx) { MustOk(internals().storeRow(tx, row), "storeRow"); });
    // Null when the event mapped to another kind of row than T, so callers assert on the pointer
    // before they use it.
    return std::dynamic_pointer_cast<T>(row);
  }
  // An unsigned event of `part` with the given header (the mapping does not verify).
  static events::Event Bare(std::shared_ptr<events::EventPartMain> part, events::EventHeader h) {
    events::Event e(std::move(part), std::move(h));
    // A random hash gives each event its own row id, even when two events have equal content. The
    // "same time" cases therefore turn on the time alone and not on a repeated id.
    e.Footer.Hash = RandomBytes(32);
    e.Footer.Signature = RandomBytes(70);
    return e;
  }
  events::Event Hwm(uint64_t client_time) {
    auto part = std::make_shared<events::EventPartChannelHWM>();
    part->Device = own_[3].Footer.Hash;
    // Names a message that is not stored. The marker's mapping copies this hash without looking
    // the message up.
    part->Message = RandomBytes(32);
    return Bare(
        part,
        {.ParentHash = ch_.channel, .ClientCreationTime = client_time, .AuthorHash = OwnKeyRing()});
  }
  events::Event Profile(uint64_t client_time) {
    auto part = std::make_shared<events::EventPartProfile>();
    part->Item = "status";
    part->Content = "away";
    // No parent hash is given: the mapping finds the author's account from the key ring in
    // AuthorHash and the stored item from that account and the item's name.
    return Bare(part, {.ClientCreationTime = client_time, .AuthorHash = bob_->KeyRingHash()});
  }

  ChannelEvents ch_;
  // Passed to every mapping of the test. It starts empty, and a session key mapped earlier in the
  // same test stays in it.
  SessionKeyChannels csk_;
};

TEST_F(MappingTest, EveryDeviceEventMapsToADeviceRowWithoutSecrets) {
  auto part = std::make_shared<events::EventPartDevice>();
  part->DeviceName = "phone";
  part->AuthPubKey = RandomBytes(32);
  auto e = Bare(part, {.ParentHash = OwnAccount(),
                       .ClientCreationTime = 77,
                       .AuthorHash = OwnKeyRing(),
                       .Auxiliary = {.ServerHint = "hint"}});
  auto [row, store] = Map(e);
  ASSERT_TRUE(store);
  auto* d = dynamic_cast<LocalDeviceRow*>(row.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Id, e.Footer.Hash);
  EXPECT_EQ(d->Name, "phone");
  EXPECT_EQ(d->Auth_public_key, part->AuthPubKey);
  EXPECT_EQ(d->Client_creation_time, 77u);
  EXPECT_EQ(d->Server_hint, "hint");
  // The event carries only the public key, so the secret stays empty and the device counts as not
  // deauthorized (time 0).
  EXPECT_TRUE(d->Auth_secret_key.empty());
  EXPECT_EQ(d->Deauthorized_time, 0);
}

TEST_F(MappingTest, OwnKeyRingKeepsItsKeyMaterialOthersOnlyPublicKeys) {
  auto own = MustOk(backend_->FindAccountKeyRingRowByHash(OwnKeyRing()), "own ring");
  auto level2 = MustOk(backend_->GetLevel2Secret(), "level-2 secret");
  // The bundle is opened here on its own, so that the stored row is compared with the event's
  // content and not with a second run of the mapping.
  Bytes bundle =
      MustOk(level2.Decrypt(own_[2].As<events::EventPartAccountKeyRing>()->Auxiliary.Keys), "open");
  auto parts = MustOk(util::SplitStringToBeSigned(bundle), "split");
  // The order is fixed: public key, secret key, signing public key, signing secret key. The index
  // checks below depend on it, and the assertion keeps them within bounds.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(own->Public_key, parts[0]);
  EXPECT_EQ(own->Secret_key, parts[1]) << "kept encrypted, as in the bundle";
  EXPECT_EQ(own->Sig_public_key, parts[2]);
  EXPECT_EQ(own->Sig_secret_key, parts[3]);
  EXPECT_FALSE(own->Secret_key.empty());

  auto peer = MustOk(backend_->FindAccountKeyRingRowByHash(bob_->KeyRingHash()), "bob ring");
  EXPECT_EQ(peer->Public_key, bob_->box->PublicKey());
  EXPECT_EQ(peer->Sig_public_key, Bytes(bob_->sign->Pk()));
  // Bob's secrets are not available to the local account; his ring is stored with both secret
  // columns empty.
  EXPECT_TRUE(peer->Secret_key.empty());
  EXPECT_TRUE(peer->Sig_secret_key.empty());
}

TEST_F(MappingTest, KeyRingBundleMustHoldFourParts) {
  auto level2 = MustOk(backend_->GetLevel2Secret(), "level-2 secret");
  auto ring = std::make_shared<events::EventPartAccountKeyRing>();
  // Properly encrypted with the level-2 secret but with three parts where four are needed.
  // Decryption succeeds and the count is what fails, hence the 3 at the end of the expected text.
  ring->Auxiliary.Keys =
      MustOk(level2.Encrypt(util::JoinStringToBeSigned({"a", "b", "c"})), "seal");
  auto e = Bare(ring, {.ParentHash = OwnAccount()});
  // A null transaction is allowed here because a key ring's mapping has no side effects in the
  // store.
  auto mapped = internals().eventToRow(nullptr, e, csk_);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().Text(), "Error decrypting keyring keys: Wrong amount of keys: 3");
}

TEST_F(MappingTest, OrganisationAuthorIsAlsoOwner) {
  auto row = MustOk(backend_->FindOrgRowByHash(ch_.org), "org");
  EXPECT_EQ(row->Author, bob_->AccountHash());
  EXPECT_EQ(row->Owner, bob_->AccountHash());
  // The row keeps both the account and the key ring that the event names as its author.
  EXPECT_EQ(row->Author_keyring, bob_->KeyRingHash());
}

TEST_F(MappingTest, SharesForOtherAccountsMakeNoRow) {
  // The recipient's key ring must be known to the store: an unknown ring makes the mapping fail,
  // whereas a known ring of another account makes it answer "no row".
  auto share = MustOk(construct::ChannelSessionKeyShareEvent(
                          *bob_->signer, "", carol_->KeyRingHash(), "boxed", ch_.key),
                      "share");
  auto [row, store] = Map(share);
  EXPECT_FALSE(store);
  EXPECT_EQ(row, nullptr);
}

TEST_F(MappingTest, ReadMarkerOnlyWhenNewer) {
  // Stored, not only mapped: the next three markers are measured against the time 2000. 1000 and
  // 2000 are dropped, since an equal time is not newer, and 2001 passes.
  ASSERT_TRUE(MapAndStore<ChannelHWMRow>(Hwm(2000)));
  EXPECT_FALSE(Map(Hwm(1000)).second) << "older";
  EXPECT_FALSE(Map(Hwm(2000)).second) << "same time";
  auto newer = MapAndStore<ChannelHWMRow>(Hwm(2001));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->Creation_time, 2001u) << "the author's time";
}

TEST_F(MappingTest, ProfileItemOnlyWhenNewer) {
  auto first = MapAndStore<ProfileRow>(Profile(5000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Author, bob_->AccountHash());
  EXPECT_FALSE(Map(Profile(5000)).second) << "same time";
  EXPECT_FALSE(Map(Profile(4000)).second) << "older";
  // Mapped but not stored, so 5000 remains the stored time.
  EXPECT_TRUE(Map(Profile(6000)).second);
}

TEST_F(MappingTest, KindsWithoutRowAreRefused) {
  auto part = std::make_shared<events::EventPartAutoAddToChannel>();
  auto mapped = internals().eventToRow(nullptr, Bare(part, {}), csk_);
  ASSERT_FALSE(mapped);
  // The text holds the full C++ name of the part's class, so renaming the class or its namespace
  // changes this message.
  EXPECT_EQ(mapped.error().Text(),
            "StoreEvent: Unknown object: quor::events::EventPartAutoAddToChannel");
}

TEST_F(MappingTest, SessionKeyOfTheBatchGivesItsMessagesTheirChannel) {
  // A key that is not stored: its messages find the channel through the batch's map.
  auto key = *std::find_if(ch_.events.begin(), ch_.events.end(),
                           [&](const events::Event& e) { return e.Footer.Hash == ch_.key; });
  // A copy of the stored key event under a new hash. It is mapped but not stored, so a lookup in
  // the store cannot find it and only csk_ can name its channel.
  auto fresh = key;
  fresh.Footer.Hash = RandomBytes(32);
  ASSERT_TRUE(Map(fresh).second);
  // If the mapping had recorded nothing, operator[] would insert an empty value and the comparison
  // would fail.
  EXPECT_EQ(csk_[fresh.Footer.Hash], ch_.channel);

  auto msg = Message(*bob_->signer, ch_, "", "");
  auto deleted = msg;
  // An event holds its part by pointer, so the part is copied and replaced; changing it in place
  // could also change msg.
  auto part = std::make_shared<events::EventPartMessage>(*msg.As<events::EventPartMessage>());
  part->Auxiliary = {};  // content and token gone
  deleted.MainPart = part;
  // Makes the message a child of the key that only the batch's map knows.
  deleted.Header.ParentHash = fresh.Footer.Hash;
  auto [row, store] = Map(deleted);
  auto* m = dynamic_cast<MessageRow*>(row.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Channel, ch_.channel);
  EXPECT_EQ(m->Text, "* DELETED *") << "nothing decrypted";
  EXPECT_TRUE(m->Data.empty());
}

TEST_F(MappingTest, MessageBodies) {
  TestAttachment att;
  std::string badAttachments = "%%% not base64";
  struct Case {
    const char* name;
    Bytes content;
    std::string text;
    const char* dataHas;  // null: no data kept
    int attachments;
  } cases[] = {
      {"text body", TextBody(ch_, "plain"), "plain", nullptr, 0},
      {"json with attachments", JSONBody(ch_, "with file", {att}), "with file", "Highlighted", 1},
      {"json with text only",
       Seal(ch_, *MustOk(serializer::NewJSONSerializer({{"Text", "only"}}), "json")), "only",
       nullptr, 0},
      // Kept as it came, without attachment rows.
      {"bad attachments text",
       Seal(ch_, *MustOk(serializer::NewJSONSerializer(
                             {{"Text", "bad"}, {"Attachments", badAttachments}}),
                         "json")),
       "bad", "not base64", 0},
      {"not sealed with the key", "garbage that no key opens", "* MESSAGE DECRYPTION ERROR *",
       nullptr, 0},
  };
  // Every case must yield a stored row: a body that cannot be read changes the text of the message
  // but does not lose the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Message(*bob_->signer, ch_, c.content, "");
    auto row = MapAndStore<MessageRow>(e);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text, c.text);
    EXPECT_EQ(row->Author, bob_->AccountHash());
    if (c.dataHas == nullptr) {
      EXPECT_TRUE(row->Data.empty());
    } else {
      ASSERT_FALSE(row->Data.empty());
      EXPECT_EQ(row->Data[0], '\x03');
      EXPECT_NE(row->Data.find(c.dataHas), std::string::npos);
      // The text lives in the row's own Text column, so the JSON kept in Data must not repeat it.
      EXPECT_EQ(row->Data.find("\"Text\""), std::string::npos);
    }
    if (c.attachments > 0) {
      // The attachment row was written by the mapping itself, as a side effect, and is found under
      // the attachment's id.
      auto a = backend_->FindAttachmentRowByHash(att.id);
      ASSERT_TRUE(a) << a.error().Text();
      EXPECT_EQ((*a)->Ciphertext_digest, att.digest);
      EXPECT_TRUE((*a)->Plaintext_file_path.empty());
    }
  }
}

TEST_F(MappingTest, MessageWithoutOwnShareIsKeptAsUndecryptable) {
  // A channel whose key the local account got no share of.
  ChannelEvents other = MakeChannel("no share");
  // The session key event stays in, so the message still finds its channel; only the means to open
  // its content is absent.
  events::EventBucket withoutShare;
  for (const auto& e : other.events) {
    if (!e.As<events::EventPartChannelSessionKeyShare>()) withoutShare.push_back(e);
  }
  StoreOk(withoutShare);
  auto msg = Message(*bob_->signer, other, TextBody(other, "secret"), "");
  // Map is bound to the fixture's channel, so the write on this other channel is opened by hand.
  InChannelWrite(other.channel, [&](WriteTx& tx) {
    auto mapped = internals().eventToRow(&tx, msg, csk_);
    ASSERT_TRUE(mapped) << mapped.error().Text();
    EXPECT_EQ(dynamic_cast<MessageRow&>(*mapped->first).Text, "* MESSAGE DECRYPTION ERROR *");
  });
}

TEST_F(MappingTest, InboundIntegrationMessages) {
  auto m = IntegrationMessage(ch_, "deployed", "");
  auto row = MapAndStore<MessageRow>(m);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text, "deployed");
  // No account stands behind an integration, so a fixed placeholder fills the author, key ring and
  // signature columns.
  EXPECT_EQ(row->Author, IntegrationDummyValue);
  EXPECT_EQ(row->Author_keyring, IntegrationDummyValue);
  EXPECT_EQ(row->Sig, IntegrationDummyValue);

  // Deleted: its content can no longer be opened; it is kept as deleted.
  auto deleted = IntegrationMessage(ch_, "gone", "");
  auto part = std::make_shared<events::EventPartMessage>(*deleted.As<events::EventPartMessage>());
  // Emptied content means deleted, while content that is present but does not open, as in the next
  // case, means undecryptable. The two texts must stay apart.
  part->Auxiliary = {};
  deleted.MainPart = part;
  auto [gone, store] = Map(deleted);
  ASSERT_TRUE(store);
  EXPECT_EQ(dynamic_cast<MessageRow&>(*gone).Text, "* DELETED *");

  // Content that does not open is kept as undecryptable, without a body.
  auto broken = IntegrationMessage(ch_, "x", "");
  part = std::make_shared<events::EventPartMessage>(*broken.As<events::EventPartMessage>());
  part->Auxiliary.EncryptedContent = RandomBytes(100);
  broken.MainPart = part;
  auto [undecryptable, kept] = Map(broken);
  ASSERT_TRUE(kept);
  EXPECT_EQ(dynamic_cast<MessageRow&>(*undecryptable).Text, "* MESSAGE DECRYPTION ERROR *");
  EXPECT_TRUE(dynamic_cast<MessageRow&>(*undecryptable).Data.empty());
}

TEST_F(MappingTest, DeletionOfAMessageNotHeldMakesNoRow) {
  // The target hash is random, so no stored message matches it; this is an answer without a row,
  // not an error.
  auto del = Deletion(*bob_->signer, ch_, RandomBytes(32));
  auto [row, store] = Map(del);
  EXPECT_FALSE(store);
  EXPECT_EQ(row, nullptr);
}

TEST_F(MappingTest, ChannelNameMessage) {
  auto key = MustOk(backend_->FindChannelSessionKeyRowByHash(ch_.key), "key");
  Bytes content =
      MustOk(apptypes::MarshalChannelMessageContent({"renamed", "new purpose"}), "json");
  // The content is padded first and encrypted second; the mapping has to undo these in reverse
  // order to reach the JSON.
  auto named =
      Message(*bob_->signer, ch_,
              MustOk(ch_.sessionKey->Encrypt(MustOk(pad::PadPlaintext(content), "pad")), "enc"), "",
              events::ChainKnowledgeFull, events::MessageCategoryChannelName);
  auto row = MapAndStore<ChannelNameRow>(named);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "renamed");
  EXPECT_EQ(row->Purpose, "new purpose");
  EXPECT_EQ(row->Channel, ch_.channel);
  EXPECT_EQ(row->Author, bob_->AccountHash());

  // Unlike a regular message, a name that cannot be read gets no error text: the row is stored and
  // its name stays empty.
  auto unreadable = Message(*bob_->signer, ch_, "nonsense", "", events::ChainKnowledgeFull,
                            events::MessageCategoryChannelName);
  auto [empty, store] = Map(unreadable);
  ASSERT_TRUE(store) << "stored with an empty name";
  EXPECT_EQ(dynamic_cast<ChannelNameRow&>(*empty).Name, "");

  // Category 7 is neither the regular one nor the channel name, so the mapping must refuse the
  // event instead of guessing a kind.
  auto other = Message(*bob_->signer, ch_, "x", "", events::ChainKnowledgeFull, 7);
  InChannelWrite(ch_.channel, [&](WriteTx& tx) {
    auto mapped = internals().eventToRow(&tx, other, csk_);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().Text(), "Unknown Category");
  });
}

}  // namespace
}  // namespace quor::client_backend::testing
