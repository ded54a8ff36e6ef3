// The single-event construction functions: fields, header, author, signature and hash, and
// that what they build verifies against the test Backend.

#include "quorapp/construct/construct.h"

#include "quorlib/events/account.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/device.h"
#include "quorlib/events/message.h"
#include "quorlib/events/message_deletion.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_member_event.h"
#include "quorlib/events/profile.h"
#include "quorlib/events/session_key.h"
#include "quorlib/events/session_key_share.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"
#include "testing/channel_world.h"
#include "testing/log_capture.h"
#include "testing/testbackend.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace quor::construct {
namespace {

using events::Event;
using quor::testing::ChannelWorld;
using quor::testing::TestBackend;

// Finalized by the own account: time, author, a signature that checks, and the hash.
void ExpectSignedByOwn(const Event& ev, const TestBackend& b) {
  // No time is passed in by the callers, so only its presence can be checked, not its value.
  EXPECT_NE(ev.Header.ClientCreationTime, 0u);
  EXPECT_EQ(ev.Header.AuthorHash, b.Own().KeyRingHash());
  EXPECT_FALSE(ev.Footer.Signature.empty());
  // Compares the stored hash with the one the event computes for itself now, so a field changed
  // after hashing would show up here.
  EXPECT_EQ(ev.Footer.Hash, ev.hash());
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a successful result. The same holds for the other checks that print an error text.
  EXPECT_TRUE(ev.VerifySignature()) << ev.VerifySignature().error().Text();
}

// As the server would store it: its server time is its client time.
Event Received(Event ev) {
  // Set after the event was finalized, yet callers expect Verify() to pass, so the server time
  // must stay out of what the signature and hash cover. The parameter is a copy, which leaves the
  // caller's event without a server time.
  ev.Header.Auxiliary.ServerCreationTime = ev.Header.ClientCreationTime;
  return ev;
}

// An account event is the one kind here that gets no author and no signature, because AccountEvent
// finalizes without a Backend. ExpectSignedByOwn therefore does not fit, and its time and hash are
// checked one by one.
TEST(AccountEvent, TimedAndHashedButNeitherAuthoredNorSigned) {
  TestBackend b;
  // The two 32-byte values use different fill characters, 't' and 'k', so a mix-up of client token
  // and public key would fail the checks below.
  Event ev = AccountEvent(b, b.ServerEvent().Footer.Hash, "alice", Bytes(32, 't'), "sealed l2",
                          Bytes(32, 'k'));
  // As yields null when the event holds another kind of part, so the pointer is asserted before
  // its fields are read.
  const auto* p = ev.As<events::EventPartAccount>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Username, "alice");
  EXPECT_EQ(p->ClientToken, Bytes(32, 't'));
  EXPECT_EQ(p->Auxiliary.EncryptedLevel2SecretKey, "sealed l2");
  EXPECT_EQ(p->Auxiliary.AuthPubKey, Bytes(32, 'k'));
  EXPECT_EQ(ev.Header.ParentHash, b.ServerEvent().Footer.Hash);
  EXPECT_NE(ev.Header.ClientCreationTime, 0u);
  EXPECT_TRUE(ev.Header.AuthorHash.empty());
  EXPECT_TRUE(ev.Footer.Signature.empty());
  EXPECT_EQ(ev.Footer.Hash, ev.hash());
  EXPECT_EQ(ev.GetBackend(), nullptr);
  // AccountEvent ignores the Backend it is given, so one is bound by hand before verifying. This
  // has to precede Received(ev), since Verify() runs on the copy made there.
  ev.SetBackend(&b);
  EXPECT_TRUE(Received(ev).Verify()) << Received(ev).Verify().error().Text();
}

// Both kinds are signed by the own account, but only the device event is given a parent, the
// account hash. The profile event leaves both header links empty.
TEST(IdentityEvents, DeviceAndProfile) {
  TestBackend b;
  auto device = DeviceEvent(b, b.Own().AccountHash(), "laptop", "linux", "6.1", Bytes(32, 'k'));
  ASSERT_TRUE(device) << device.error().Text();
  const auto* d = device->As<events::EventPartDevice>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->DeviceName, "laptop");
  EXPECT_EQ(d->Platform, "linux");
  EXPECT_EQ(d->OSRelease, "6.1");
  EXPECT_EQ(d->AuthPubKey, Bytes(32, 'k'));
  EXPECT_EQ(device->Header.ParentHash, b.Own().AccountHash());
  ExpectSignedByOwn(*device, b);
  // Verified straight away, with no SetBackend as for an account, because finalizing went through
  // the test Backend.
  EXPECT_TRUE(Received(*device).Verify());

  // The content is two raw control bytes, which shows that it is carried as bytes and not as
  // readable text.
  auto profile = ProfileEvent(b, "avatar", "\x01\x02");
  ASSERT_TRUE(profile);
  const auto* p = profile->As<events::EventPartProfile>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Item, "avatar");
  EXPECT_EQ(p->Content, "\x01\x02");
  EXPECT_TRUE(profile->Header.ParentHash.empty());
  EXPECT_TRUE(profile->Header.PrevHash.empty());
  ExpectSignedByOwn(*profile, b);
  EXPECT_TRUE(Received(*profile).Verify());
}

TEST(Construct, ASigningFailureIsReturned) {
  // The stand-in Backend cannot sign.
  auto ev = ProfileEvent(events::NullBackend(), "avatar", "x");
  ASSERT_FALSE(ev);
  // The "Finalize failed: " prefix is added by Finalized; the rest is the text of the underlying
  // error.
  EXPECT_EQ(ev.error().Text(), "Finalize failed: no Backend bound to event");
}

// Plays the founding of an organisation step by step. Each event is built, received and verified,
// and then its record is added to the Backend, because the next event refers to it by hash: org
// first, then the founder's member event, then the peer's.
TEST(OrgEvents, FoundedAndJoinedThroughTheRules) {
  TestBackend b;
  quor::testing::TestIdentity peer = b.NewIdentity("peer");
  auto org = OrgEvent(b, "Acme");
  ASSERT_TRUE(org);
  const auto* o = org->As<events::EventPartOrg>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->OrgName, "Acme");
  EXPECT_TRUE(o->ParentOrgHash.empty());
  EXPECT_TRUE(o->EscrowPublicKey.empty());
  EXPECT_TRUE(org->Header.ParentHash.empty());
  ExpectSignedByOwn(*org, b);
  Event org_in = Received(*org);
  ASSERT_TRUE(org_in.Verify()) << org_in.Verify().error().Text();
  const Bytes org_hash = org->Footer.Hash;
  // The member events below have org_hash as their parent, so the organisation has to be known to
  // the Backend before they are verified.
  b.AddOrg(org_hash, b.ServerEvent().Footer.Hash, b.Own().KeyRingHash());

  // The founder's own first member event, then the peer's.
  auto own = OrgMemberEventEvent(b, org_hash, "", b.Own().KeyRingHash(), 'o');
  ASSERT_TRUE(own);
  const auto* m = own->As<events::EventPartOrgMemberEvent>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->AccountKeyRingHash, b.Own().KeyRingHash());
  EXPECT_EQ(m->State, "o");
  EXPECT_EQ(own->Header.ParentHash, org_hash);
  // The founder's event is the first of the member chain, so it follows nothing.
  EXPECT_TRUE(own->Header.PrevHash.empty());
  ExpectSignedByOwn(*own, b);
  Event own_in = Received(*own);
  ASSERT_TRUE(own_in.Verify()) << own_in.Verify().error().Text();
  // The peer's event names this one as its PrevHash, so the record must exist before joined_in is
  // verified. The time handed over is the server time that Received put on own_in, which equals
  // the client time of the event.
  b.AddOrgMember(own->Footer.Hash, org_hash, b.Own().AccountHash(), "o",
                 own_in.Header.Auxiliary.ServerCreationTime);

  // Passing the founder's event hash as the previous hash links the two: empty, then own, then
  // joined.
  auto joined = OrgMemberEventEvent(b, org_hash, own->Footer.Hash, peer.KeyRingHash(), 'm');
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Header.PrevHash, own->Footer.Hash);
  // The state is given as a single character and stored as a one-byte string, so 'm' becomes "m",
  // just as 'o' became "o" above.
  EXPECT_EQ(joined->As<events::EventPartOrgMemberEvent>()->State, "m");
  Event joined_in = Received(*joined);
  EXPECT_TRUE(joined_in.Verify()) << joined_in.Verify().error().Text();
}

// ChannelWorld supplies an organisation, a channel, members and a key under fixed hashes, so a
// channel event and a member event can each be verified alone without first building what they
// refer to.
TEST(ChannelEvents, FieldsAndHeader) {
  ChannelWorld w;
  // An author hash passed in is replaced by the own key ring.
  auto channel = ChannelEvent(w.b, "someone", ChannelWorld::kOrg, "");
  ASSERT_TRUE(channel);
  ASSERT_NE(channel->As<events::EventPartChannel>(), nullptr);
  EXPECT_TRUE(channel->As<events::EventPartChannel>()->ParentChannelHash.empty());
  // The organisation is the parent in the header, while a parent channel would go into the part,
  // where it is empty here.
  EXPECT_EQ(channel->Header.ParentHash, ChannelWorld::kOrg);
  ExpectSignedByOwn(*channel, w.b);
  EXPECT_TRUE(Received(*channel).Verify()) << Received(*channel).Verify().error().Text();

  // Adds the stranger to the existing channel. Of the hashes passed, kChannel becomes the header's
  // parent, kPeerChannelMember its PrevHash, and kStrangerOrgMember and kKey go into the part.
  auto member = ChannelMemberEvent(w.b, w.b.Own().KeyRingHash(), w.stranger.KeyRingHash(),
                                   ChannelWorld::kStrangerOrgMember, ChannelWorld::kChannel, 'm',
                                   ChannelWorld::kPeerChannelMember, ChannelWorld::kKey);
  ASSERT_TRUE(member);
  const auto* m = member->As<events::EventPartChannelMemberEvent>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->AccountKeyRingHash, w.stranger.KeyRingHash());
  EXPECT_EQ(m->LastOrgMemberEvent, ChannelWorld::kStrangerOrgMember);
  EXPECT_EQ(m->LastChannelSessionKey, ChannelWorld::kKey);
  // The state is optional in this part, so the comparison tells a state of "m" from one that was
  // not set.
  EXPECT_EQ(m->State, std::optional<Bytes>("m"));
  // ChannelMemberEvent has no arguments for message categories, so both fields stay empty.
  EXPECT_TRUE(m->LastMsgCategories.empty());
  EXPECT_TRUE(m->LastMsgPerCategory.empty());
  EXPECT_EQ(member->Header.ParentHash, ChannelWorld::kChannel);
  EXPECT_EQ(member->Header.PrevHash, ChannelWorld::kPeerChannelMember);
  ExpectSignedByOwn(*member, w.b);
  EXPECT_TRUE(Received(*member).Verify()) << Received(*member).Verify().error().Text();
}

// The event publishes the hash of the session key, not the key, plus an integration key pair whose
// secret half is encrypted with that key. The test first checks the fields, then opens the secret
// and derives the public key from it.
TEST(SessionKeyEvents, KeyHashAndIntegrationKey) {
  ChannelWorld w;
  auto key = symmetric::NewFromRandom();
  ASSERT_TRUE(key);
  auto ev = ChannelSessionKeyEvent(w.b, ChannelWorld::kKey, ChannelWorld::kChannel, "",
                                   ChannelWorld::kStrangerOrgMember,
                                   ChannelWorld::kPeerChannelMember, "1", Bytes(32, 'm'), *key);
  ASSERT_TRUE(ev) << ev.error().Text();
  const auto* p = ev->As<events::EventPartChannelSessionKey>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->LastOrgMemberEvent, ChannelWorld::kStrangerOrgMember);
  EXPECT_EQ(p->LastChannelMemberEvent, ChannelWorld::kPeerChannelMember);
  EXPECT_EQ(p->LastMsgCategories, "1");
  EXPECT_EQ(p->LastMsgPerCategory, Bytes(32, 'm'));
  EXPECT_EQ(p->KeyHash, key->Hash());
  EXPECT_EQ(p->KeyHash.size(), 43u);
  // The first hash argument is the previous key event and the second is the channel, which is the
  // parent.
  EXPECT_EQ(ev->Header.PrevHash, ChannelWorld::kKey);
  EXPECT_EQ(ev->Header.ParentHash, ChannelWorld::kChannel);
  ExpectSignedByOwn(*ev, w.b);
  EXPECT_TRUE(Received(*ev).Verify()) << Received(*ev).Verify().error().Text();

  // The integration secret key opens with the session key and belongs to the public key.
  ASSERT_EQ(p->IntegrationPublicKey.size(), 32u);
  // Encryption adds 40 bytes to the 32-byte secret key, hence 72.
  ASSERT_EQ(p->IntegrationSecret.size(), 72u);
  auto secret = key->Decrypt(p->IntegrationSecret);
  ASSERT_TRUE(secret);
  // crypto_scalarmult_base reads a fixed number of bytes from its input, so the length is asserted
  // before the pointer is handed over.
  ASSERT_EQ(secret->size(), 32u);
  unsigned char pk[crypto_scalarmult_BYTES];
  ASSERT_EQ(crypto_scalarmult_base(pk, UData(*secret)), 0);
  // The length is passed explicitly because a raw key may contain zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(pk), sizeof pk), p->IntegrationPublicKey);
  // Wiped once the public key has been derived and compared, as the secret has no further use.
  util::Zero(*secret);

  // Each key event draws its own integration key pair.
  auto again = ChannelSessionKeyEvent(w.b, "", ChannelWorld::kChannel, "", "", "", "", "", *key);
  ASSERT_TRUE(again);
  // The session key is the same in both calls, so it cannot account for the difference between the
  // two public keys.
  EXPECT_NE(again->As<events::EventPartChannelSessionKey>()->IntegrationPublicKey,
            p->IntegrationPublicKey);
}

// Captures the log during a single construction call and checks that the line identifies the share
// by its hash and signature.
TEST(SessionKeyEvents, ShareIsLoggedByHashAndSignature) {
  ChannelWorld w;
  auto sink = std::make_shared<quor::testing::CaptureSink>();
  quorlog::SetSink(sink);
  auto ev = ChannelSessionKeyShareEvent(w.b, "", w.peer.KeyRingHash(), Bytes(72, 'c'),
                                        ChannelWorld::kKey);
  // Reset before the first ASSERT, since a failed one returns from the test and would leave the
  // capturing sink installed for later tests.
  quorlog::SetSink(nullptr);
  ASSERT_TRUE(ev);
  const auto* p = ev->As<events::EventPartChannelSessionKeyShare>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->RecipientKeyringHash, w.peer.KeyRingHash());
  EXPECT_EQ(p->Content, Bytes(72, 'c'));
  EXPECT_EQ(ev->Header.ParentHash, ChannelWorld::kKey);
  ExpectSignedByOwn(*ev, w.b);
  EXPECT_TRUE(Received(*ev).Verify()) << Received(*ev).Verify().error().Text();
  // The count is asserted first, so that reading Lines()[0] below is valid.
  ASSERT_EQ(sink->Lines().size(), 1u);
  // Searches for a substring, so whatever the logger puts before or after this text does not
  // matter.
  EXPECT_NE(sink->Lines()[0].find("debug: constructChannelSessionKeyShareEvent: hash = 0x" +
                                  util::HexLower(ev->Footer.Hash) + "; Signature = 0x" +
                                  util::HexLower(ev->Footer.Signature)),
            std::string::npos)
      << sink->Lines()[0];
}

TEST(MessageEvents, MessageAndDeletion) {
  ChannelWorld w;
  // Both events refer to "m1", the message as its PrevHash and the deletion as its target, so it
  // must be in the world before either is verified.
  w.AddMessage("m1", w.b.Own(), events::MessageCategoryRegular);
  auto msg = MessageEvent(w.b, "", events::MessageCategoryRegular, events::ChainKnowledgePartial,
                          "sealed body", {Bytes(32, 'a')}, ChannelWorld::kKey, "m1");
  ASSERT_TRUE(msg);
  const auto* m = msg->As<events::EventPartMessage>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Category, events::MessageCategoryRegular);
  EXPECT_EQ(m->ChainKnowledge, events::ChainKnowledgePartial);
  EXPECT_EQ(m->AttachmentHashes, std::vector<Bytes>{Bytes(32, 'a')});
  EXPECT_EQ(m->Auxiliary.EncryptedContent, "sealed body");
  // No argument supplies this token; it is created while the message is constructed.
  EXPECT_EQ(m->Auxiliary.DeletionToken.size(), 24u);
  EXPECT_EQ(msg->Header.ParentHash, ChannelWorld::kKey);
  // The session key is the parent and the earlier message the predecessor, so a message is tied
  // both to its key and to its chain.
  EXPECT_EQ(msg->Header.PrevHash, "m1");
  ExpectSignedByOwn(*msg, w.b);
  EXPECT_TRUE(Received(*msg).Verify()) << Received(*msg).Verify().error().Text();

  // The category matches that of "m1", the message to be deleted.
  auto del = DeleteMessagesEvent(w.b, ChannelWorld::kKey, events::MessageCategoryRegular, {"m1"});
  ASSERT_TRUE(del);
  const auto* d = del->As<events::EventPartMessageDeletion>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Category, events::MessageCategoryRegular);
  EXPECT_EQ(d->Messages, std::vector<Bytes>{"m1"});
  EXPECT_EQ(del->Header.ParentHash, ChannelWorld::kKey);
  // A deletion names its targets in the part and does not follow a previous event in the header.
  EXPECT_TRUE(del->Header.PrevHash.empty());
  ExpectSignedByOwn(*del, w.b);
  EXPECT_TRUE(Received(*del).Verify()) << Received(*del).Verify().error().Text();
}

}  // namespace
}  // namespace quor::construct
