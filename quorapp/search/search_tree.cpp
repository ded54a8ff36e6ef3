/*
 * Builds the tree of a search's results from the store's channels, runs the count over it and
 * reports how far it has got. newSearch parses the address, then addChannels filters and orders
 * the channel rows and hands them to the root, which passes each to its organisation. Run then
 * drives the root's BuildCache and publishes the outcome through done_, while Overview, String and
 * Info take snapshots of the same tree. Channels must all be added before Run or a reader starts,
 * because the vectors and index maps take no lock here.
 */
#include "quorapp/search/search_tree.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/search/address.h"
#include "quorapp/search/search_error.h"
#include "quorapp/search/sql_result_manager.h"
#include "quorlib/events/permission.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

#include <cstdint>
#include <exception>
#include <limits>

namespace quor::search {

// ---- channel ----

ChannelResultManager::ChannelResultManager(std::shared_ptr<const FullConfig> config,
                                           std::shared_ptr<const client_backend::ChannelRow> channel)
    : GenericResultManager(*this, /*cache=*/false),
      config_(std::move(config)),
      channel_(std::move(channel)) {}

size_t ChannelResultManager::Len() const {
  return (config_->urlConfig.resultsAttachments ? 1 : 0) +
         (config_->urlConfig.resultsMessages ? 1 : 0);
}

std::shared_ptr<ResultManager> ChannelResultManager::Child(size_t i) {
  // With both kinds searched, 0 gives attachments and 1 gives messages; with messages alone, 0
  // gives messages. The index is not checked, so callers must keep i below Len().
  const bool messageResults = i == 1 || (i == 0 && !config_->urlConfig.resultsAttachments);
  return std::make_shared<SqlResultManager>(config_, channel_, messageResults);
}

Result<search::SortedTimeSpans> ChannelResultManager::SortedTimeSpans() {
  // An error from the gate ends the count here, before a leaf has run a statement.
  if (config_->beforeChannelForTest) QUOR_TRY(config_->beforeChannelForTest(*channel_));
  return GenericResultManager::SortedTimeSpans();
}

// ---- organisation ----

OrgResultManager::OrgResultManager(std::shared_ptr<const FullConfig> config, Bytes orgId)
    : GenericResultManager(*this, /*cache=*/true), config_(std::move(config)), id_(std::move(orgId)) {}

void OrgResultManager::AddChannel(std::shared_ptr<const client_backend::ChannelRow> channel) {
  // The size is read before the push, so it is the position the new manager gets: 0 for the first
  // channel, 1 for the second. The id must also be read before the next statement moves the row
  // away.
  channelIndex_[channel->Id] = channels_.size();
  channels_.push_back(std::make_shared<ChannelResultManager>(config_, std::move(channel)));
}

Result<std::shared_ptr<ChannelResultManager>> OrgResultManager::GetChannel(
    BytesView channelId) const {
  auto it = channelIndex_.find(Bytes(channelId));
  if (it == channelIndex_.end()) return Fail(newSearchError("channel not found"));
  return channels_[it->second];
}

OrgProgress OrgResultManager::Progress() const {
  OrgProgress p;
  p.id = id_;
  p.done = Done();
  p.channels.reserve(channels_.size());
  for (const auto& c : channels_) {
    p.channels.push_back(ChannelProgress{c->channel().Id, c->Done(), c->Results()});
  }
  return p;
}

OrgOverview OrgResultManager::Overview() const { return MakeOrgOverview(Progress()); }

// ---- root ----

RootResultManager::RootResultManager(std::shared_ptr<const FullConfig> config)
    : GenericResultManager(*this, /*cache=*/true), config_(std::move(config)) {}

void RootResultManager::AddChannel(std::shared_ptr<const client_backend::ChannelRow> channel) {
  auto it = orgIndex_.find(channel->Parent);
  if (it == orgIndex_.end()) {
    // The index entry and the pushed manager must stay in step, as Len() counts orgIndex_ while
    // Child() reads orgs_.
    it = orgIndex_.emplace(channel->Parent, orgs_.size()).first;
    orgs_.push_back(std::make_shared<OrgResultManager>(config_, channel->Parent));
  }
  orgs_[it->second]->AddChannel(std::move(channel));
}

Result<std::shared_ptr<OrgResultManager>> RootResultManager::GetOrg(BytesView orgId) const {
  auto it = orgIndex_.find(Bytes(orgId));
  if (it == orgIndex_.end()) return Fail(newSearchError("Org not found"));
  return orgs_[it->second];
}

// ---- search ----

Search::Search(std::shared_ptr<FullConfig> config)
    : config_(std::move(config)), resultManager_(std::make_shared<RootResultManager>(config_)) {}

Result<std::shared_ptr<Search>> Search::newSearch(
    std::shared_ptr<client_backend::ClientBackend> store, std::string_view address,
    std::vector<std::string> users,
    std::function<Result<void>(const client_backend::ChannelRow&)> beforeChannelForTest) {
  QUOR_TRY_ASSIGN(UrlConfig url, parseSearchUrl(address));
  auto config = std::make_shared<FullConfig>();
  config->backend = std::move(store);
  config->urlConfig = std::move(url);
  config->options.Users = std::move(users);
  config->beforeChannelForTest = std::move(beforeChannelForTest);
  // The constructor is private, so std::make_shared cannot be used. Search and its managers share
  // this one configuration, which is how Cancel reaches every level.
  std::shared_ptr<Search> s(new Search(std::move(config)));
  QUOR_TRY(s->addChannels());
  return s;
}

Result<void> Search::addChannels() {
  client_backend::ClientBackend& store = *config_->backend;
  auto channels = store.EnumerateRowsAs<client_backend::ChannelRow>("", {});
  if (!channels) return Fail(panicError(channels.error()));
  auto me = store.GetLocalAccountRow();
  if (!me) {
    return Fail(panicErrorf(me.error(), "Can't find local account: %s", me.error().c_str()));
  }
  const UrlConfig& url = config_->urlConfig;
  std::vector<std::shared_ptr<const client_backend::ChannelRow>> priority, rest;
  for (auto& channel : *channels) {
    // An empty id in the address means no restriction; when both are given, a channel must pass
    // both.
    if (!url.channel.empty() && url.channel != channel->Id) continue;
    if (!url.org.empty() && url.org != channel->Parent) continue;
    auto allowed = events::VerifyChannelPermissionAtTime(
        *channel, **me, events::PermissionMember,
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    // A refused channel is logged and left out; it does not fail the search.
    if (!allowed) {
      quorlog::Logf("Skipping channel %s: %s", util::HexLower(channel->Id).c_str(),
                    allowed.error().c_str());
      continue;
    }
    // Added at once while the others wait in lists, so it comes first wherever the store returns
    // it. For rows A (org X), B (org Y), C (org X) with priority channel C and priority org Y, the
    // adding order is C, B, A; the root then lists X before Y, and X holds C, A.
    if (!url.priorityChannel.empty() && channel->Id == url.priorityChannel) {
      resultManager_->AddChannel(channel);
    } else if (!url.priorityOrg.empty() && channel->Parent == url.priorityOrg) {
      priority.push_back(channel);
    } else {
      rest.push_back(channel);
    }
  }
  for (auto& c : priority) resultManager_->AddChannel(std::move(c));
  for (auto& c : rest) resultManager_->AddChannel(std::move(c));
  return Ok();
}

void Search::Run() {
  std::string error;
  try {
    auto built = resultManager_->BuildCache();
    if (!built) error = abortText(built.error());
  } catch (...) {
    error = abortTextOfException();
  }
  error_ = std::move(error);
  // Must stay after the write of error_: a reader that sees 1 through the acquire load in Done()
  // also sees the finished text.
  done_.store(1, std::memory_order_release);
}

std::string Search::Error() const { return Done() ? error_ : std::string(); }

search::Overview Search::Overview() const {
  SearchProgress p;
  // Read once and before the tree, so a report marked done is built from managers read after Run
  // ended. error_ is touched only in that case, since Run may still be writing it.
  p.done = Done();
  if (p.done) p.error = error_;
  p.orgs.reserve(resultManager_->orgs().size());
  for (const auto& org : resultManager_->orgs()) p.orgs.push_back(org->Progress());
  return MakeOverview(p);
}

std::string Search::String() const {
  search::Overview o = Overview();
  return Sprintf("<Search done:%s results:%u>", o.Finished ? "true" : "false",
                 static_cast<unsigned>(o.Results));
}

std::string Search::Info() const { return Overview().Info(); }

}  // namespace quor::search
