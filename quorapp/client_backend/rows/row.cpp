/*
 * Turns references to a row's fields into statement arguments and read targets, and builds the
 * insert and select texts they go with. An insert pairs InsertCmdText with ToArgs, and a select
 * pairs its column list with ToDests. Values meet columns by position alone, so the column list,
 * the count and the references must agree in order and length. For channel tables,
 * ChannelTableName supplies the qualified name that goes into these texts.
 */
#include "quorapp/client_backend/rows/row.h"

#include "quorapp/dbutil/dbutil.h"
#include "quorlib/events/backend.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {

events::Backend& RowStore::AsBackend() { return events::NullBackend(); }

dbutil::Arg ColumnRef::ToArg() const {
  return std::visit(
      [&](auto* field) -> dbutil::Arg {
        using F = std::remove_pointer_t<decltype(field)>;
        // Text and byte columns share the type std::string, so only kind_ can tell them apart; the
        // integer types speak for themselves.
        if constexpr (std::is_same_v<F, std::string>) {
          return kind_ == ColumnKind::kText ? dbutil::Text(*field) : dbutil::Blob(*field);
        } else {
          return dbutil::Arg(*field);
        }
      },
      field_);
}

dbutil::Dest ColumnRef::ToDest() const {
  return std::visit(
      [&](auto* field) -> dbutil::Dest {
        using F = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::string>) {
          return kind_ == ColumnKind::kText ? dbutil::Dest::Text(field) : dbutil::Dest::Blob(field);
        } else {
          return dbutil::Dest(field);
        }
      },
      field_);
}

std::vector<dbutil::Arg> ToArgs(const std::vector<ColumnRef>& refs) {
  std::vector<dbutil::Arg> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(r.ToArg());
  return out;
}

std::vector<dbutil::Dest> ToDests(const std::vector<ColumnRef>& refs) {
  std::vector<dbutil::Dest> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(r.ToDest());
  return out;
}

std::string InsertCmdText(std::string_view table, std::string_view column_list, size_t columns) {
  std::string marks;
  // Three columns give "?, ?, ?". The count must equal the number of names in column_list, or
  // SQLite rejects the statement.
  for (size_t i = 0; i < columns; ++i) marks += i == 0 ? "?" : ", ?";
  std::string out = "insert into ";
  out.append(table).append(" (\n\t\t").append(column_list).append(")\n\t\tvalues (");
  out.append(marks).append(")\n\t");
  return out;
}

std::string SelectCmdText(std::string_view table, std::string_view column_list) {
  return SelectCmdWhereText(table, column_list, "where id = ?\n\t");
}

std::string SelectCmdWhereText(std::string_view table, std::string_view column_list,
                               std::string_view clause) {
  std::string out = "select\n\t\t";
  out.append(column_list).append("\n\t\tfrom ").append(table).append(" ").append(clause);
  return out;
}

std::string ChannelTableName(const RowStore* store, BytesView channel, std::string_view table) {
  // Critical does not return, so the store is never dereferenced below when it is null.
  if (store == nullptr) {
    quorlog::StdoutTagLogger("rows").Critical(
        "table name of a channel row asked before its store was set (%.*s)",
        static_cast<int>(table.size()), table.data());
  }
  return dbutil::ChannelSchemaName(store->StorageName(), channel) + "." + std::string(table);
}

}  // namespace quor::client_backend
