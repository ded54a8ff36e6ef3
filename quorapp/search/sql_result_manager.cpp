/*
 * Runs a search's day-count or row statement on one channel's database and copies the answer out
 * before the read ends. The SQL and its arguments are made first; readWithCurrentSideTables then
 * supplies the read, so the rows come from a database whose side tables are current. Whatever
 * happens after the query starts, the rows are closed before the transaction, and the result or
 * error is returned after both.
 */
#include "quorapp/search/sql_result_manager.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/search/side_tables.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

namespace quor::search {

SqlResultManager::SqlResultManager(std::shared_ptr<const FullConfig> config,
                                   std::shared_ptr<const client_backend::ChannelRow> channel,
                                   bool messageResults)
    : config_(std::move(config)), channel_(std::move(channel)), messageResults_(messageResults) {}

MessageAttachmentSql SqlResultManager::messageAttachmentSql(ArgList& args,
                                                            const std::string& schema) const {
  return search::messageAttachmentSql(messageResults_, config_->urlConfig, args, schema);
}

Result<search::SortedTimeSpans> SqlResultManager::SortedTimeSpans() {
  client_backend::ClientBackend& store = *config_->backend;
  const std::string schema = store.GetMessageSchema(*channel_);
  Statement s = dayCountStatement(*config_, *channel_, schema, messageResults_);
  auto tx = readWithCurrentSideTables(store, *channel_);
  if (!tx) return Fail(tx.error());
  auto args = s.args.Views();
  auto rows = (*tx)->Query(s.sql, args);
  if (!rows) {
    (void)(*tx)->Close();
    return Fail(panicError(rows.error()));
  }
  // A failure stays inside spans instead of returning here, so the two closes below run either
  // way.
  auto spans = readDayCounts(*rows);
  rows->Close();
  (void)(*tx)->Close();
  return spans;
}

// The range leaves out day from and includes day to: (1, 2] gives day 2 alone, and equal bounds
// give an empty list.
Result<SortedMessages> SqlResultManager::ResultsForTimespan(TimeT from, TimeT to) {
  client_backend::ClientBackend& store = *config_->backend;
  const std::string schema = store.GetMessageSchema(*channel_);
  Statement s = rowStatement(*config_, *channel_, schema, messageResults_, from, to);
  auto tx = readWithCurrentSideTables(store, *channel_);
  if (!tx) return Fail(tx.error());
  auto args = s.args.Views();
  auto rows = (*tx)->Query(s.sql, args);
  if (!rows) {
    (void)(*tx)->Close();
    return Fail(panicError(rows.error()));
  }
  SortedMessages results;
  // Holds the first failure of the loop, because returning from inside it would leave the rows and
  // the read open.
  Result<void> failed = Ok();
  for (;;) {
    auto more = rows->Next();
    if (!more) {
      failed = Fail(panicError(more.error()));
      break;
    }
    if (!*more) break;
    auto message = std::make_shared<client_backend::MessageRow>();
    if (auto r = rows->Scan(client_backend::ToDests(message->columnValues())); !r) {
      failed = Fail(panicError(r.error()));
      break;
    }
    // This is a plain address that holds no share in the config owning the store.
    message->internals().backend = &store;
    results.push_back(std::move(message));
  }
  rows->Close();
  (void)(*tx)->Close();
  // A failure discards the rows gathered so far, so callers get no partial list and the log line
  // counts complete results only.
  QUOR_TRY(failed);
  quorlog::Logf("%s results on channel %s: %zu", messageResults_ ? "Message" : "Attachment",
                util::HexLower(channel_->Id).c_str(), results.size());
  return results;
}

}  // namespace quor::search
