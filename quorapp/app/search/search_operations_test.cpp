// The search operations of the application object and their lease of a pool worker, with
// the loopback server.

#include "quorapp/app/local_lease.h"
#include "quorapp/quorapperr/quorapperr.h"
#include "quorlib/util/idtext.h"
#include "testing/app/app_fixture.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quor::apptesting {
namespace {

using quor::testing::Eventually;
using quor::testing::LogCapture;

// The answer text of each of the four operations that answer something, and a call of
// DestroySearch, on `app`.
std::vector<std::pair<std::string, std::string>> AllAnswers(quorapp::quorAppImpl& app) {
  app.DestroySearch("s");
  return {
      {"StartSearch", app.StartSearch("s", "kestivon://search?text=a", {}).Error},
      {"PollSearch", app.PollSearch("s").Error},
      {"SearchMessageResults", app.SearchMessageResults("s", "", "", 0, 1).Error},
      {"SearchMessageContext", app.SearchMessageContext("s", "", "", 1, 1).Error},
  };
}

class SearchOperationsTest : public AppTest {
 protected:
  // Takes n leases; fails the test when one cannot be had.
  void Lease(int n) {
    for (int i = 0; i < n; ++i) {
      auto lease = quorapp::genericLocalRequest(*app_, "TestLease");
      ASSERT_TRUE(lease) << lease.error().Text();
      ASSERT_NE(lease->internal, nullptr);
      releases_.push_back(lease->release);
    }
  }
  void ReleaseOne() {
    releases_.back()();
    releases_.pop_back();
  }
  void TearDown() override {
    while (!releases_.empty()) ReleaseOne();
    AppTest::TearDown();
  }
  std::vector<std::function<void()>> releases_;
};

TEST_F(SearchOperationsTest, BeforeStartUpAndAfterStopAnswerAtOnce) {
  for (const auto& [name, text] : AllAnswers(*app_)) {
    EXPECT_EQ(text, name + " failed: no account is open");
  }
  ASSERT_TRUE(Open());
  EXPECT_EQ(app_->PollSearch("s").Error, "ID is not in use");
  ASSERT_TRUE(app_->Stop());
  for (const auto& [name, text] : AllAnswers(*app_)) {
    EXPECT_EQ(text, quorapperr::Halting.Text()) << name;
  }
}

TEST_F(SearchOperationsTest, ThreeLeasesHoldThePool) {
  LogCapture log;
  ASSERT_TRUE(Open());
  Lease(3);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto orgs = app_->EnumerateOrgs();
    EXPECT_TRUE(orgs) << orgs.error().Text();
    done = true;
  });
  // A short look: with every worker leased the query cannot start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(log.sink().Contains("Run(EnumerateOrgs)"));
  ReleaseOne();
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  reader.join();
}

TEST_F(SearchOperationsTest, ALocalWriteWaitsForTheLease) {
  LogCapture log;
  ASSERT_TRUE(Open());
  Lease(1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto org = app_->NewOrg("acme", {});
    EXPECT_TRUE(org) << org.error().Text();
    done = true;
  });
  // The remote request has its reply and pauses the pool for its write, which waits for
  // the leased worker.
  ASSERT_TRUE(Eventually([&] { return log.sink().Contains("Pause: waiting for pool members to stop"); }));
  EXPECT_FALSE(done.load());
  ReleaseOne();
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  writer.join();
  auto orgs = app_->EnumerateOrgs();
  ASSERT_TRUE(orgs);
  EXPECT_EQ(orgs->size(), 1u);
}

TEST_F(SearchOperationsTest, FailedManagerCallsFreeTheirWorker) {
  ASSERT_TRUE(Open());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(app_->PollSearch("nope").Error, "ID is not in use");
    EXPECT_EQ(app_->StartSearch("x", "kestivon://SEARCH", {}).Error, "not a search url");
    EXPECT_EQ(app_->SearchMessageResults("nope", "%", "", 0, 1).Error, "ID not in use");
  }
  // Every worker is free again.
  Lease(3);
}

TEST_F(SearchOperationsTest, HaltWhileWaitingForAWorker) {
  ASSERT_TRUE(Open());
  Lease(3);
  std::string answer;
  std::thread poller([&] { answer = app_->PollSearch("s").Error; });
  // Whether the poll has reached the pool's queue or not, halt ends its wait.
  ASSERT_TRUE(app_->Stop());
  poller.join();
  EXPECT_EQ(answer, quorapperr::Halting.Text());
}

TEST_F(SearchOperationsTest, SearchOnTheAccountsStore) {
  ASSERT_TRUE(Open());
  auto org = app_->NewOrg("acme", {});
  ASSERT_TRUE(org) << org.error().Text();
  auto channel = app_->NewChannel(*org, {}, "team", {}, false);
  ASSERT_TRUE(channel) << channel.error().Text();
  search::Overview o = app_->StartSearch("s", "kestivon://search?text=nothing", {});
  EXPECT_EQ(o.Error, "");
  ASSERT_TRUE(o.Orgs);
  EXPECT_TRUE(o.Orgs->contains(util::UserStrFromID(*org)));
  ASSERT_TRUE(Eventually([&] { return app_->PollSearch("s").Finished; }));
  EXPECT_EQ(app_->PollSearch("s").Results, 0u);
  // Stop ends the searches before the store goes.
  ASSERT_TRUE(app_->Stop());
}

}  // namespace
}  // namespace quor::apptesting
