/*
 * Checks a server store from the outside: events signed through one backend are received by
 * another, which must then answer lookups, views and restores from what it was given. The fixture
 * keeps the two roles apart, with maker_ signing and store_ only receiving. Receive stamps a hint
 * and a rising server time on an event before adding it. The cases cover hints, a refused event,
 * key ring ownership in views, and nested checkpoints.
 */
#include "testing/testbackend.h"

#include "quorapp/construct/construct.h"
#include "quorlib/events/device.h"
#include "quorlib/quorerr/no_rows.h"

#include <gtest/gtest.h>

namespace quor::testing {
namespace {

// Events of one identity, received by a server store with hints and times.
class ServerStoreTest : public ::testing::Test {
 protected:
  // maker_ is declared first because both identities are made through it. MakeIdentity adds no
  // records, so the store knows neither alice nor bob until their events are received.
  ServerStoreTest()
      : maker_("maker"),
        store_(TestBackend::NewServerStore("chat.example")),
        alice_(maker_.MakeIdentity("alice")),
        bob_(maker_.MakeIdentity("bob")) {}

  // Sets a server hint and time on `e` and adds it to the store.
  void Receive(events::Event& e, std::string hint) {
    e.Header.Auxiliary.ServerHint = std::move(hint);
    // The time is raised before use, so the first event gets 5001 and each later one a greater
    // time. The caller's event is changed too, not just the stored copy.
    e.Header.Auxiliary.ServerCreationTime = ++time_;
    auto added = store_->AddEvent(e);
    ASSERT_TRUE(added) << added.error().Text();
  }
  TestBackend maker_;  // signs as the identities
  std::unique_ptr<TestBackend> store_;
  TestIdentity alice_, bob_;
  uint64_t time_ = 5000;
};

TEST_F(ServerStoreTest, ReceivedEventsAnswerLookupsWithTheirHints) {
  Receive(alice_.account, "h-acc");
  Receive(alice_.key_ring, "h-ring");
  auto org = construct::OrgEvent(maker_, "team");
  ASSERT_TRUE(org);
  // OrgEvent signs as the maker's own identity; sign again as alice.
  events::Event alice_org(org->MainPart);
  // Signs the new event built around the same part, since `org` is already finalized and
  // finalizing it a second time would end the process.
  maker_.FinalizeAs(alice_org, alice_);
  Receive(alice_org, "h-org");

  auto ring = store_->FindAccountKeyRingByHash(alice_.KeyRingHash());
  ASSERT_TRUE(ring);
  EXPECT_EQ((*ring)->GetServerHint(), "h-ring");
  auto account = (*ring)->GetParent();
  ASSERT_TRUE(account);
  EXPECT_EQ((*account)->GetServerHint(), "h-acc");
  EXPECT_EQ((*account)->GetUsername(), "alice");
  auto found = store_->FindOrgByHash(alice_org.Footer.Hash);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->GetServerHint(), "h-org");

  auto events = store_->Events();
  ASSERT_EQ(events.size(), 3u);
  // Account, key ring and organisation were received in that order, which puts the organisation at
  // index 2.
  EXPECT_EQ(events[2].Footer.Hash, alice_org.Footer.Hash);
  EXPECT_EQ(events[2].GetBackend(), nullptr);
  EXPECT_FALSE(store_->AddEvent(alice_org)) << "an event is added once";
}

TEST_F(ServerStoreTest, AnEventWhoseRecordNeedsAnUnknownKeyRingAddsNothing) {
  Receive(alice_.account, "h-acc");
  Receive(alice_.key_ring, "h-ring");
  // Names bob's key ring as the member, though only alice's events were received, so the store
  // cannot find the key ring this record needs. The event count staying at 2 shows that the
  // refused event was not kept.
  auto member = construct::OrgMemberEventEvent(maker_, "org", "", bob_.KeyRingHash(), 'm');
  ASSERT_TRUE(member);
  auto added = store_->AddEvent(*member);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "AddEvent(EventPartOrgMemberEvent): member key ring not found");
  EXPECT_EQ(store_->Events().size(), 2u);
}

TEST_F(ServerStoreTest, ViewsAnswerIsMyKeyRingForTheirAccount) {
  // Both identities are received so that the false answer for bob's key ring comes from comparing
  // accounts, not from a lookup that finds nothing.
  for (auto* id : {&alice_, &bob_}) {
    Receive(id->account, "a");
    Receive(id->key_ring, "k");
  }
  EXPECT_TRUE(store_->IsServer());
  auto alice_view = store_->ViewFor(alice_.AccountHash());
  EXPECT_TRUE(alice_view->IsServer());
  auto ring = alice_view->FindAccountKeyRingByHash(alice_.KeyRingHash());
  ASSERT_TRUE(ring);
  EXPECT_TRUE((*ring)->IsMyKeyRing());
  auto other = alice_view->FindAccountKeyRingByHash(bob_.KeyRingHash());
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->IsMyKeyRing());
  // The store itself answers for nobody.
  auto from_store = store_->FindAccountKeyRingByHash(alice_.KeyRingHash());
  ASSERT_TRUE(from_store);
  EXPECT_FALSE((*from_store)->IsMyKeyRing());
}

TEST_F(ServerStoreTest, RestoreDropsWhatWasAddedAfterTheCheckpoint) {
  Receive(alice_.account, "a");
  // Taken between the two events, so restoring must keep the account and drop the key ring.
  auto checkpoint = store_->TakeCheckpoint();
  Receive(alice_.key_ring, "k");
  ASSERT_TRUE(store_->FindAccountKeyRingByHash(alice_.KeyRingHash()));
  store_->Restore(checkpoint);
  auto gone = store_->FindAccountKeyRingByHash(alice_.KeyRingHash());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error() == quorerr::ErrNoRows);
  EXPECT_FALSE(store_->FindEvent(alice_.KeyRingHash()).has_value());
  EXPECT_EQ(store_->Events().size(), 1u);
  // The key ring can be received again after the restore.
  Receive(alice_.key_ring, "k2");
}

TEST_F(ServerStoreTest, RestorePutsBackRecordsReplacedAfterTheCheckpoint) {
  // Adds a record without an event, so alice's account is the only event held at both checkpoints
  // and Events() has size 1 after the inner restore.
  store_->AddAccount("acc-1", "srv", "first");
  Receive(alice_.account, "a");
  auto outer = store_->TakeCheckpoint();
  store_->AddAccount("acc-1", "srv", "second");
  store_->AddAccount("acc-2", "srv", "new");
  auto inner = store_->TakeCheckpoint();
  store_->AddAccount("acc-1", "srv", "third");
  Receive(alice_.key_ring, "k");

  auto username = [&](BytesView hash) -> std::string {
    auto found = store_->FindAccountByHash(hash);
    return found ? (*found)->GetUsername() : "(none)";
  };
  // The inner checkpoint goes first, as restoring the outer one would void it. This step undoes
  // "third" and the key ring but keeps "second" and acc-2, which were added before it was taken.
  store_->Restore(inner);
  EXPECT_EQ(username("acc-1"), "second");
  EXPECT_EQ(username("acc-2"), "new");
  EXPECT_EQ(store_->Events().size(), 1u);
  // Goes back past the first replacement: acc-1 returns from "second" to "first", and acc-2, added
  // after this checkpoint, disappears.
  store_->Restore(outer);
  EXPECT_EQ(username("acc-1"), "first");
  EXPECT_EQ(username("acc-2"), "(none)");
  EXPECT_EQ(username(alice_.AccountHash()), "alice");
  // What was taken back can be added again, and replaced again.
  store_->AddAccount("acc-2", "srv", "again");
  store_->AddAccount("acc-1", "srv", "fourth");
  EXPECT_EQ(username("acc-2"), "again");
  EXPECT_EQ(username("acc-1"), "fourth");
}

}  // namespace
}  // namespace quor::testing
