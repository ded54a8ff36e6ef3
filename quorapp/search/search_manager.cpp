/*
 * Keeps searches by id and serves their overviews, result pages and message contexts. StartSearch
 * builds a search and starts its task; reading calls look the entry up with mu_ held shared;
 * DestroySearch cancels the search and moves it to a retired list, where its task is joined once
 * it has ended. mu_ guards the map and tasksMu_ the retired list; where both are held, mu_ is
 * taken first. StopAll, also run by the destructor, cancels and joins whatever is left.
 */
#include "quorapp/search/search_manager.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/search/search_error.h"
#include "quorapp/search/search_tree.h"
#include "quorlib/chan/task.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <exception>
#include <utility>

namespace quor::search {

SearchManager::~SearchManager() { StopAll(); }

void SearchManager::SetChannelGateForTest(
    std::function<Result<void>(const client_backend::ChannelRow&)> gate) {
  std::unique_lock lock(mu_);
  gate_ = std::move(gate);
}

void SearchManager::retire(Entry entry) {
  std::lock_guard lock(tasksMu_);
  retired_.push_back(std::move(entry));
}

// Splits the retired list under tasksMu_ and joins the ended tasks after releasing it. Returns how
// many entries were kept; a cancelled search that ends slowly stays listed for a later call.
size_t SearchManager::joinEndedRetired() {
  std::vector<Entry> ended;
  size_t left = 0;
  {
    std::lock_guard lock(tasksMu_);
    std::vector<Entry> keep;
    for (Entry& e : retired_) {
      if (e.search->Done()) {
        ended.push_back(std::move(e));
      } else {
        keep.push_back(std::move(e));
      }
    }
    retired_.swap(keep);
    left = retired_.size();
  }
  // Done is set as the task's last step: these joins end at once.
  for (Entry& e : ended) {
    if (e.task.joinable()) e.task.join();
  }
  return left;
}

size_t SearchManager::JoinRetiredForTest() { return joinEndedRetired(); }

Overview SearchManager::StartSearch(std::shared_ptr<client_backend::ClientBackend> store,
                                    const std::string& id, const std::string& address,
                                    const SearchOptions& options) {
  joinEndedRetired();
  // Kept outside the try block so that a failure is logged and turned into text after mu_ is
  // released; the catch block, too, runs with the lock gone.
  std::optional<Error> failed;
  std::string text;
  try {
    std::unique_lock lock(mu_);
    if (activeSearches_ && activeSearches_->contains(id)) {
      return OverviewWithoutSearch("ID is already in use");
    }
    if (!activeSearches_) activeSearches_.emplace();
    auto made = Search::newSearch(std::move(store), address, options.Users, gate_);
    if (!made) {
      failed = made.error();
    } else {
      std::shared_ptr<Search> s = *made;
      // The id is taken before the task starts. If starting throws, the entry is erased again, or
      // the id would stay in use with no task behind it.
      auto [it, inserted] = activeSearches_->emplace(id, Entry{s, {}});
      try {
        // The task holds its own reference, so the search lives as long as Run() is going, even
        // without its entry.
        it->second.task = StartTask("search-" + std::to_string(++taskNumber_), [s] { s->Run(); });
      } catch (...) {
        activeSearches_->erase(it);
        throw;
      }
      return s->Overview();
    }
  } catch (...) {
    text = abortTextOfException();
  }
  if (failed) text = abortText(*failed);
  return OverviewWithoutSearch(std::move(text));
}

Overview SearchManager::PollSearch(const std::string& id) {
  std::string text;
  try {
    std::shared_lock lock(mu_);
    if (!activeSearches_) return OverviewWithoutSearch("ID is not in use");
    auto it = activeSearches_->find(id);
    if (it == activeSearches_->end()) return OverviewWithoutSearch("ID is not in use");
    return it->second.search->Overview();
  } catch (...) {
    text = abortTextOfException();
  }
  return OverviewWithoutSearch(std::move(text));
}

// Does not wait for a running task: the id is free at once, and the cancelled task is joined here
// only if it has already ended, otherwise by a later StartSearch, DestroySearch or StopAll. An
// unknown id does nothing.
void SearchManager::DestroySearch(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    if (!activeSearches_) return;
    auto it = activeSearches_->find(id);
    if (it == activeSearches_->end()) return;
    it->second.search->Cancel();
    Entry entry = std::move(it->second);
    activeSearches_->erase(it);
    retire(std::move(entry));
  }
  joinEndedRetired();
}

MessageResults SearchManager::SearchMessageResults(const std::string& id, const std::string& orgId,
                                                   const std::string& channelId, SumT start,
                                                   SumT stop) {
  std::optional<Error> failed;
  std::string text;
  try {
    // Held shared until the page is complete: other reads go on, while DestroySearch and StopAll
    // wait, so the entry stays in place.
    std::shared_lock lock(mu_);
    // A lambda, so that QUOR_TRY_ASSIGN can return an error from it, which the outer function,
    // returning no Result, then turns into text.
    auto result = [&]() -> Result<MessageResults> {
      MessageResults answer;
      const Entry* entry = nullptr;
      if (activeSearches_) {
        auto it = activeSearches_->find(id);
        if (it != activeSearches_->end()) entry = &it->second;
      }
      if (!entry) {
        answer.Error = "ID not in use";
        return answer;
      }
      auto org = util::IDFromUserStr(orgId);
      if (!org) return Fail(panicErrorf(org.error(), "invalid orgId"));
      auto channel = util::IDFromUserStr(channelId);
      if (!channel) return Fail(panicErrorf(channel.error(), "invalid channelId"));
      RootResultManager& root = entry->search->root();
      GenericResultManager* manager = &root;
      // Owns the chosen organisation or channel manager, since o and c end with their blocks and
      // manager is a bare pointer. With an empty organisation id the root is used and channelId
      // only has to parse.
      std::shared_ptr<GenericResultManager> keep;
      if (!org->empty()) {
        QUOR_TRY_ASSIGN(auto o, root.GetOrg(*org));
        keep = o;
        if (!channel->empty()) {
          QUOR_TRY_ASSIGN(auto c, o->GetChannel(*channel));
          keep = c;
        }
        manager = keep.get();
      }
      // Checked first because ResultsForSegment would otherwise start a count within this request.
      if (!manager->Done()) return Fail(newSearchError("Results not availabe yet"));
      QUOR_TRY_ASSIGN(SortedMessages page, manager->ResultsForSegment(start, stop));
      answer.Messages.assign(std::make_move_iterator(page.begin()),
                             std::make_move_iterator(page.end()));
      return answer;
    }();
    if (result) return std::move(*result);
    failed = result.error();
  } catch (...) {
    text = abortTextOfException();
  }
  if (failed) text = abortText(*failed);
  MessageResults answer;
  answer.Error = std::move(text);
  return answer;
}

MessageContext SearchManager::SearchMessageContext(const std::string& id,
                                                   const std::string& channelId,
                                                   const std::string& messageId, int64_t before,
                                                   int64_t after) {
  MessageContext answer;
  std::shared_lock lock(mu_);
  const Entry* entry = nullptr;
  if (activeSearches_) {
    auto it = activeSearches_->find(id);
    if (it != activeSearches_->end()) entry = &it->second;
  }
  if (!entry) {
    answer.Error = "ID not in use";
    return answer;
  }
  auto channel = util::IDFromUserStr(channelId);
  if (!channel) {
    answer.Error = "bad channelId";
    return answer;
  }
  auto message = util::IDFromUserStr(messageId);
  if (!message) {
    answer.Error = "bad messageId";
    return answer;
  }
  client_backend::ClientBackend& store = entry->search->store();
  auto hit = store.FindMessageRowByHash(*message, *channel);
  if (!hit) {
    answer.Error = "message not found";
    return answer;
  }
  const Bytes channelBytes = *channel;
  auto factory = [&channelBytes]() -> std::shared_ptr<client_backend::Row> {
    auto m = std::make_shared<client_backend::MessageRow>();
    m->Channel = channelBytes;
    return m;
  };
  const uint64_t time = (*hit)->Creation_time;
  // Descending order with a limit picks the rows nearest before the hit. With rows at times 10, 20
  // and 30, a hit at 40 and before = 2, the query yields 30 and 20; the reverse loop below puts
  // them back as 20, 30.
  auto older = store.EnumerateRowsSimple(
      factory, "where creation_time < ? order by creation_time desc limit ?", {time, before});
  Result<std::vector<std::shared_ptr<client_backend::Row>>> newer =
      older ? store.EnumerateRowsSimple(
                  factory, "where creation_time > ? order by creation_time asc limit ?",
                  {time, after})
            : older;
  if (!older || !newer) {
    quorlog::Logf("EnumerateRowsSimple failed: %s", (!older ? older : newer).error().c_str());
    answer.Error = "messages not found";
    return answer;
  }
  for (auto it = older->rbegin(); it != older->rend(); ++it) {
    answer.Before.push_back(std::dynamic_pointer_cast<client_backend::MessageRow>(*it));
  }
  for (auto& row : *newer) {
    answer.After.push_back(std::dynamic_pointer_cast<client_backend::MessageRow>(row));
  }
  return answer;
}

void SearchManager::StopAll() {
  // Held through the joins of the active searches, so none can start or be read meanwhile. Run()
  // must therefore never wait for mu_, or the join would not return.
  std::unique_lock lock(mu_);
  if (activeSearches_) {
    for (auto& [id, entry] : *activeSearches_) {
      entry.search->Cancel();
      // The entries stay in the map, so a repeated call meets them again; joinable() keeps it from
      // joining a task twice.
      if (entry.task.joinable()) entry.task.join();
    }
  }
  std::vector<Entry> retired;
  {
    std::lock_guard tasks_lock(tasksMu_);
    retired.swap(retired_);
  }
  for (Entry& e : retired) {
    e.search->Cancel();
    if (e.task.joinable()) e.task.join();
  }
}

}  // namespace quor::search
