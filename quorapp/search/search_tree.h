#pragma once

// One asynchronous search: its configuration and its result tree. Under the root, one
// organisation manager per organisation; under each, one channel manager per searched
// channel; under each channel manager one or two statement leaves (SqlResultManager), made
// anew on every call (the attachment leaf first).
//
// newSearch builds the whole tree on the caller's task; afterwards its structure is only
// read. Run (the search task) counts the results per day, channel by channel, and caches
// the organisation and root histograms; overviews and pages read the tree at the same time
// through the managers' own locks and atomic flags.
//
// A Search is shared by the search manager's registry and its task (std::shared_ptr) and
// keeps the store alive while either holds it.

#include "quorapp/search/full_config.h"
#include "quorapp/search/overview.h"
#include "quorapp/search/result_manager.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quor::client_backend {
class ClientBackend;
struct ChannelRow;
}  // namespace quor::client_backend

namespace quor::search {

// A searched channel: one leaf per searched result kind, attachments first. Caches no
// histogram; each count runs the leaves' day-count statements again.
class ChannelResultManager final : public ChildManager, public GenericResultManager {
 public:
  ChannelResultManager(std::shared_ptr<const FullConfig> config,
                       std::shared_ptr<const client_backend::ChannelRow> channel);

  bool Canceled() const override { return config_->Canceled(); }
  // A new SqlResultManager on every call: attachment results for i == 0 when they are
  // searched, message results otherwise.
  std::shared_ptr<ResultManager> Child(size_t i) override;
  size_t Len() const override;
  // Runs the test gate of the configuration (if any), then counts.
  Result<search::SortedTimeSpans> SortedTimeSpans() override;

  const client_backend::ChannelRow& channel() const { return *channel_; }

 private:
  std::shared_ptr<const FullConfig> config_;
  std::shared_ptr<const client_backend::ChannelRow> channel_;
};

// The channels of one organisation, in the order they were added. Caching.
class OrgResultManager final : public ChildManager, public GenericResultManager {
 public:
  OrgResultManager(std::shared_ptr<const FullConfig> config, Bytes orgId);

  bool Canceled() const override { return config_->Canceled(); }
  std::shared_ptr<ResultManager> Child(size_t i) override { return channels_[i]; }
  size_t Len() const override { return channels_.size(); }

  // Appends a channel manager for the row. Only while the tree is built.
  void AddChannel(std::shared_ptr<const client_backend::ChannelRow> channel);
  // The channel's manager; the search error "channel not found" when it is not here.
  Result<std::shared_ptr<ChannelResultManager>> GetChannel(BytesView channelId) const;
  // The organisation's overview at this moment: done, and its counted channels with
  // results.
  OrgOverview Overview() const;
  // The same as plain values, in the tree's order.
  OrgProgress Progress() const;

  const Bytes& id() const { return id_; }
  const std::vector<std::shared_ptr<ChannelResultManager>>& channels() const { return channels_; }

 private:
  std::shared_ptr<const FullConfig> config_;
  Bytes id_;
  std::vector<std::shared_ptr<ChannelResultManager>> channels_;
  std::map<Bytes, size_t> channelIndex_;
};

// The root: the organisations by first appearance in the adding order. Caching.
class RootResultManager final : public ChildManager, public GenericResultManager {
 public:
  explicit RootResultManager(std::shared_ptr<const FullConfig> config);

  bool Canceled() const override { return config_->Canceled(); }
  std::shared_ptr<ResultManager> Child(size_t i) override { return orgs_[i]; }
  size_t Len() const override { return orgIndex_.size(); }

  // Adds the channel to its organisation's manager (its Parent), made and appended when
  // new. Only while the tree is built.
  void AddChannel(std::shared_ptr<const client_backend::ChannelRow> channel);
  // The organisation's manager; the search error "Org not found" when it is not here.
  Result<std::shared_ptr<OrgResultManager>> GetOrg(BytesView orgId) const;

  const std::vector<std::shared_ptr<OrgResultManager>>& orgs() const { return orgs_; }

 private:
  std::shared_ptr<const FullConfig> config_;
  std::vector<std::shared_ptr<OrgResultManager>> orgs_;
  std::map<Bytes, size_t> orgIndex_;
};

class Search {
 public:
  // Parses the address, makes the configuration (cancel flag clear) and the root, and adds
  // the channels (addChannels). Every failure is a search error: the address's, the
  // store's text of the channel enumeration, "Can't find local account: %s".
  // `beforeChannelForTest` is the tests' gate (full_config.h); empty otherwise.
  static Result<std::shared_ptr<Search>> newSearch(
      std::shared_ptr<client_backend::ClientBackend> store, std::string_view address,
      std::vector<std::string> users,
      std::function<Result<void>(const client_backend::ChannelRow&)> beforeChannelForTest = {});

  // The body of the search task: counts and caches the whole tree (the root's BuildCache).
  // Catches every failure, also an exception, records its text as the search's error
  // (abortText / abortTextOfException), then sets done. Never throws.
  void Run();

  bool Done() const { return done_.load(std::memory_order_acquire) == 1; }
  // The error of Run once done; empty before.
  std::string Error() const;
  // The progress report at this moment.
  search::Overview Overview() const;
  // "<Search done:%v results:%v>" of the overview.
  std::string String() const;
  // The overview's Info text.
  std::string Info() const;

  // Sets the cancel flag; the task stops before its next child.
  void Cancel() { config_->Cancel(); }
  bool Canceled() const { return config_->Canceled(); }

  RootResultManager& root() { return *resultManager_; }
  client_backend::ClientBackend& store() { return *config_->backend; }
  const FullConfig& config() const { return *config_; }

 private:
  explicit Search(std::shared_ptr<FullConfig> config);
  // Fills the tree from the store's channels: filters, the permission check, the priority
  // channel, then the priority organisation's channels, then the rest.
  Result<void> addChannels();

  std::shared_ptr<FullConfig> config_;
  std::shared_ptr<RootResultManager> resultManager_;
  std::atomic<uint32_t> done_{0};
  std::string error_;  // written by Run before done_ is set (release), read after (acquire)
};

}  // namespace quor::search
