#pragma once

// AppTest: the fixture of the application object's tests: a loopback server, the stores'
// directories, a volatile secret storage, the account "alice" made as account creation
// will, a manual clock, and an application object made with them (no account open yet).
// Tests only.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/notifier.h"
#include "quorapp/storage/volatile/volatile.h"
#include "quorlib/chan/clock.h"
#include "testing/app/local_account.h"
#include "testing/eventually.h"
#include "testing/http_client_testing.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor::apptesting {

// The client's pins for the loopback server's leaf, once per test program.
inline const auto* const kAppTestPins = ::testing::AddGlobalTestEnvironment(
    new quorapphttp::TestPinsEnvironment({{"localhost", loopback::Leaf::kLocalhost}}));

class AppTest : public loopback::LoopbackServerTest {
 protected:
  void SetUp() override {
    LoopbackServerTest::SetUp();
    quorapphttp::UseClient(quorapphttp::ClientKind::kNative);
    auto alice = MakeLocalAccount(server(), secrets_, "alice");
    ASSERT_TRUE(alice) << alice.error().Text();
    alice_ = std::move(*alice);
    app_ = NewApp();
    ASSERT_TRUE(app_);
  }
  // The server stops first, so that a request it holds cannot keep the object's tasks.
  void TearDown() override {
    LoopbackServerTest::TearDown();
    app_.reset();
  }

  std::shared_ptr<quorapp::quorAppImpl> NewApp() {
    auto app = quorapp::quorAppImpl::NewWithClock(secrets_, clock_);
    EXPECT_TRUE(app) << app.error().Text();
    return app ? *app : nullptr;
  }

  // StartUp of alice; fails the test on an error.
  quorapp::NotifyChan Open() {
    auto notify = app_->StartUp(alice_.id);
    EXPECT_TRUE(notify) << notify.error().Text();
    return notify ? *notify : nullptr;
  }

  // StartUp of alice, then her store in `store_`; fails the test on an error.
  void OpenWithStore() {
    ASSERT_TRUE(Open());
    auto backend = app_->backendFor("test");
    ASSERT_TRUE(backend) << backend.error().Text();
    store_ = *backend;
  }

  // A peer made on the server whose account and key ring alice's open store holds, as a
  // peer lookup leaves them; fails the test on an error.
  void MeetPeer(const std::string& name, LocalAccount& out) {
    auto made = MakeLocalAccount(server(), secrets_, name);
    ASSERT_TRUE(made) << made.error().Text();
    auto stored = store_->StoreEventBucket({made->seeded.Account(), made->seeded.KeyRing()});
    ASSERT_TRUE(stored) << stored.error().Text();
    out = std::move(*made);
  }

  // Makes every write of alice's open store that inserts into `table` fail at its commit
  // (a deferred foreign key that no row satisfies), as a store that cannot write does; or
  // lets such writes through again.
  void RefuseInserts(const std::string& table, bool refuse) {
    auto store = app_->backendFor("RefuseInserts");
    ASSERT_TRUE(store) << store.error().Text();
    auto tx = (*store)->StartWriteTransaction();
    ASSERT_TRUE(tx) << tx.error().Text();
    const std::vector<std::string> statements =
        refuse ? std::vector<std::string>{
                     "create table if not exists refusal_parent (id integer primary key)",
                     "create table if not exists refusal (p integer references refusal_parent "
                     "(id) deferrable initially deferred)",
                     "create trigger refuse_" + table + " after insert on " + table +
                         " begin insert into refusal values (1); end"}
               : std::vector<std::string>{"drop trigger refuse_" + table};
    for (const std::string& sql : statements) {
      auto done = (*tx)->Exec(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().Text();
    }
    auto closed = (*tx)->Close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
  // Moves the manual clock on by the long poll's wait after a failure until `done`; false
  // after the usual time of testing::Eventually.
  bool PollUntil(const std::function<bool()>& done) {
    return quor::testing::Eventually([&] {
      clock_->Advance(quorapp::kNotifierErrorWait);
      return done();
    });
  }

  // For tests whose objects all poll: a poll with nothing to deliver comes back soon.
  static loopback::LoopbackOptions ShortPolls() {
    loopback::LoopbackOptions o;
    o.poll_hold = std::chrono::milliseconds(200);
    return o;
  }

  loopback::StoreDirs dirs_;
  std::shared_ptr<storage::AccountSecretStorage> secrets_ = storage::volatilestorage::New();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LocalAccount alice_;
  std::shared_ptr<quorapp::quorAppImpl> app_;
  std::shared_ptr<client_backend::ClientBackend> store_;  // set by OpenWithStore
};

}  // namespace quor::apptesting
