// A channel's messages: by filter with paging, the newest of a category, full-text matches.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/enumerate.h"

namespace quor::client_backend {
namespace {

constexpr const char* kAllMessages = "where channel = ?\n\t\t\torder by creation_time desc";
constexpr const char* kLimitedMessages =
    "where channel = ?\n\t\t\t\torder by creation_time desc\n\t\t\t\tlimit ?";

// The page before (cmp "<=", dir "desc") or after (">=", "asc") the anchor ?2, which is
// never part of its page; messages with the anchor's time are.
std::string PagingClause(const char* cmp, const std::string& view, const char* dir) {
  return std::string("\n\t\twhere\n\t\t\tchannel = ?1 and\n\t\t\tcreation_time ") + cmp +
         " (select creation_time\n\t\t\t\t\t  from " + view +
         "\n\t\t\t\t\t  where id=?2 limit 1) and\n\t\t\tid != ?2\n\t\torder by creation_time " + dir +
         "\n\t\tlimit ?3";
}

std::string ValueOf(const MessageFilters& filters, const char* key) {
  auto it = filters.find(key);
  return it == filters.end() ? std::string() : it->second;
}

}  // namespace

Result<std::vector<std::shared_ptr<MessageRow>>> ClientBackend::EnumerateMessages(
    BytesView channel, const MessageFilters& filters) {
  MessageRow probe;
  probe.Channel = Bytes(channel);
  probe.internals().backend = this;
  const std::string view = probe.getTableName();

  std::string where;
  ArgList args;
  std::string type = ValueOf(filters, "type");
  if (filters.empty()) {
    where = kAllMessages;
    args = {OwnedArg::Blob(channel)};
  } else if (type == "limit") {
    where = kLimitedMessages;
    args = {OwnedArg::Blob(channel), OwnedArg::Text(ValueOf(filters, "limit"))};
  } else if (type == "paging-before-id" || type == "paging-from-id") {
    where = PagingClause("<=", view, "desc");
    args = {OwnedArg::Blob(channel), OwnedArg::Blob(ValueOf(filters, "before")),
            OwnedArg::Text(ValueOf(filters, "limit"))};
  } else if (type == "paging-after-id") {
    where = PagingClause(">=", view, "asc");
    args = {OwnedArg::Blob(channel), OwnedArg::Blob(ValueOf(filters, "after")),
            OwnedArg::Text(ValueOf(filters, "limit"))};
  } else {
    return Failf("Unknown filter %s", type.c_str());
  }

  Bytes ch(channel);
  auto factory = [this, ch]() -> std::shared_ptr<Row> {
    auto row = std::make_shared<MessageRow>();
    row->Channel = ch;
    row->internals().backend = this;
    return row;
  };
  QUOR_TRY_ASSIGN(auto rows, EnumerateRowsSimple(factory, std::move(where), std::move(args)));
  std::vector<std::shared_ptr<MessageRow>> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::dynamic_pointer_cast<MessageRow>(std::move(r)));
  return out;
}

Result<std::shared_ptr<MessageRow>> ClientBackend::LatestMessageInChannelForCategory(
    BytesView channel, uint16_t category) {
  auto child = std::make_shared<MessageRow>();
  child->Channel = Bytes(channel);
  child->Category = category;
  child->internals().backend = this;
  QUOR_TRY_ASSIGN(auto row, getLastChildFromTable(child));
  return std::dynamic_pointer_cast<MessageRow>(std::move(row));
}

Result<std::vector<std::shared_ptr<MessageRow>>> ClientBackend::SearchMessages(
    BytesView channel, std::string_view query) {
  MessageRow probe;
  probe.Channel = Bytes(channel);
  probe.internals().backend = this;
  const std::string view = probe.getTableName();
  const std::string schema = channelSchemaName(channel);

  std::string columns;
  for (const auto& name : probe.columnNames()) {
    if (!columns.empty()) columns += ", ";
    columns += "m." + name;
  }
  // A message's full-text row has the message's rowid (the view joins them so), and the
  // view's rowid is the message's: each match is found by rowid. Joined by id instead,
  // SQLite builds an index over the whole view for every search. A full-text row without
  // its message is no hit.
  std::string sql = "select\n\t\t\t\t" + columns + "\n\t\t\tfrom (select rowid from " + schema +
                    ".fts_message where fts_message match ?) fts_search\n\t\t\tjoin " + view +
                    " m on m.rowid=fts_search.rowid\n\t\t\torder by creation_time asc";

  QUOR_TRY_ASSIGN(auto tx, StartReadTransactionForChannel(schema));
  auto result = [&]() -> Result<std::vector<std::shared_ptr<MessageRow>>> {
    QUOR_TRY_ASSIGN(auto rows, tx->Query(sql, {dbutil::Text(query)}));
    std::vector<std::shared_ptr<MessageRow>> out;
    for (;;) {
      QUOR_TRY_ASSIGN(bool more, rows.Next());
      if (!more) return out;
      auto row = std::make_shared<MessageRow>();
      row->Channel = Bytes(channel);
      auto refs = row->columnValues();
      QUOR_TRY(rows.Scan(ToDests(refs)));
      row->internals().backend = this;
      out.push_back(std::move(row));
    }
  }();
  (void)tx->Close();
  return result;
}

Result<std::shared_ptr<ChannelSessionKeyRow>> ClientBackend::MessageParentRow(
    const MessageRow& message) {
  return FindChannelSessionKeyRowByHash(message.Parent);
}

}  // namespace quor::client_backend
