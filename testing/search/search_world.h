#pragma once

// A store with the local account, two organisations and five channels written as rows,
// for the tests of the search tree, the search task and the search manager. Tests only.
//
// Channels in storage (enumeration) order, with the messages holding "apple":
//   A1 (org A): 2    B1 (org B): 3    A2 (org A): 0    AX (org A): 5    B2 (org B): 1
// The local account is a member of both organisations and of every channel but AX. Every
// channel also holds messages without the word. Message times are a day apart within a
// channel, and channels interleave, so that pages cross channels and days.

#include "testing/search/channel_fixture.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quor::search::testing {

class SearchWorld : public client_backend::testing::BackendFixture {
 protected:
  static constexpr uint64_t kDay = 86400000;
  static constexpr uint64_t kBase = 1000 * kDay;

  void SetUp() override {
    BackendFixture::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    Store(client_backend::testing::MakeAccount(kMe));
    InWrite([&](client_backend::WriteTx& tx) { ASSERT_TRUE(backend_->StoreLocalAccount(tx, kMe)); });
    int n = 0;
    for (const Bytes& org : {kOrgA, kOrgB}) {
      Store(client_backend::testing::MakeOrg(org));
      auto member = std::make_shared<client_backend::OrgMemberEventRow>();
      member->Id = Id(++n, 'e');
      member->Parent = org;
      member->Account = kMe;
      member->State = "m";
      member->Creation_time = 10;
      Store(member);
    }
    const std::vector<std::pair<Bytes, Bytes>> channels = {
        {kA1, kOrgA}, {kB1, kOrgB}, {kA2, kOrgA}, {kAX, kOrgA}, {kB2, kOrgB}};
    const std::map<Bytes, int> hits = {{kA1, 2}, {kB1, 3}, {kA2, 0}, {kAX, 5}, {kB2, 1}};
    int c = 0;
    for (const auto& [channel, org] : channels) {
      Store(client_backend::testing::MakeChannel(channel, org));
      if (channel != kAX) {
        Store(client_backend::testing::MakeMember(Id(100 + c, 'e'), channel, kMe, 10));
      }
      // Hits on days 0, 1, 2, ... of this channel, shifted by the channel's place; one
      // message without the word after each.
      std::vector<FixtureMessage> messages;
      for (int i = 0; i < hits.at(channel); ++i) {
        const uint64_t t = kBase + static_cast<uint64_t>(i) * kDay + static_cast<uint64_t>(c) * 3600000;
        messages.push_back({.n = ++messageNumber_, .time = t, .author = 2, .text = "an apple " + std::to_string(i)});
        messages.push_back({.n = ++messageNumber_, .time = t + 60000, .author = 2, .text = "pear"});
      }
      messages.push_back({.n = ++messageNumber_, .time = kBase + 10 * kDay, .author = 3, .text = "plum"});
      WriteMessages(channel, messages);
      ++c;
    }
  }

  // Stores the messages in one write of the channel and marks its side tables current.
  void WriteMessages(const Bytes& channel, const std::vector<FixtureMessage>& messages) {
    auto stored = StoreChannelMessages(*backend_, channel, messages);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // Runs one statement in a write of the channel.
  void ChannelExec(const Bytes& channel, const std::string& sql) {
    InChannelWrite(channel, [&](client_backend::WriteTx& tx) {
      auto r = tx.Exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().Text();
    });
  }

  static std::string U(const Bytes& id) { return util::UserStrFromID(id); }

  const Bytes kMe = AccountId(1);
  const Bytes kOrgA = Id(1, 'o');
  const Bytes kOrgB = Id(2, 'o');
  const Bytes kA1 = Id(1, 'c');
  const Bytes kB1 = Id(2, 'c');
  const Bytes kA2 = Id(3, 'c');
  const Bytes kAX = Id(4, 'c');
  const Bytes kB2 = Id(5, 'c');
  int messageNumber_ = 0;
};

// A gate before each channel's count: records the channels in the order they come, and
// holds each until the test lets it pass. Safe to call from the search task while the test
// waits on it.
class ChannelGate {
 public:
  // The function to give the search.
  std::function<Result<void>(const client_backend::ChannelRow&)> Function() {
    return [this](const client_backend::ChannelRow& channel) -> Result<void> {
      std::unique_lock lock(mu_);
      arrived_.push_back(channel.Id);
      const size_t me = arrived_.size();
      cv_.notify_all();
      cv_.wait(lock, [&] { return allowed_ >= me; });
      if (auto it = fail_.find(channel.Id); it != fail_.end()) return it->second();
      return Ok();
    };
  }
  // Lets n more channels pass.
  void Allow(size_t n = 1) {
    std::lock_guard lock(mu_);
    allowed_ += n;
    cv_.notify_all();
  }
  void AllowAll() { Allow(1000000); }
  // Waits (real time) until n channels have arrived; false after 20 s.
  bool WaitArrived(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_.size() >= n; });
  }
  std::vector<Bytes> Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // What the gate does for the channel once it lets it pass (fail or throw).
  void OnPass(const Bytes& channel, std::function<Result<void>()> action) {
    std::lock_guard lock(mu_);
    fail_[channel] = std::move(action);
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Bytes> arrived_;
  size_t allowed_ = 0;
  std::map<Bytes, std::function<Result<void>()>> fail_;
};

}  // namespace quor::search::testing
