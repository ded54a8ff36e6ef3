// Search: the messages of one channel whose text matches the user's search text, answered at
// once from the channel's full-text table. Never fails: a failure is logged and answered with
// an empty list.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"
#include "quorapp/fts/fts.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

using Messages = RowList<client_backend::MessageRow>;

class searchRequest final : public LocalRequestOf<Messages> {
 public:
  searchRequest(ReplyChan<Messages> reply, Bytes channel, std::string search)
      : LocalRequestOf(std::move(reply)),
        channelHashID(std::move(channel)),
        search(std::move(search)) {}
  std::string Name() const override { return "Search"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    Messages found;
    for (const auto& [table, query] : fts::SearchQueries(search)) {
      if (table != fts::kMessageTable) {
        quorlog::Logf("debug: Skipping search query for %s: %s", table.c_str(), query.c_str());
        continue;
      }
      auto rows = internal.Backend->SearchMessages(channelHashID, query);
      if (!rows) return Reply(Fail(rows.error()));
      found.insert(found.end(), rows->begin(), rows->end());
    }
    Reply(std::move(found));
  }

 private:
  Bytes channelHashID;
  std::string search;
};

}  // namespace

// The organisation id is not used.
Messages quorAppImpl::Search(const Bytes&, const Bytes& channel_id, const std::string& text) {
  auto found = SubmitLocal<searchRequest>(*this, "Search", [&](auto reply) {
    return new searchRequest(std::move(reply), channel_id, text);
  });
  if (!found) {
    quorlog::Logf("error: Error at search: %s", found.error().c_str());
    return {};
  }
  return std::move(*found);
}

}  // namespace quor::quorapp
