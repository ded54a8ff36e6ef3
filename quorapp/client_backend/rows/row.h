#pragma once

// The common interface of the store's rows, and how a row's fields meet its table.
//
// A row type's fields are its table's columns, in column order, spelled as the columns are
// named. Each row type describes its columns once (RowOf<T>, row_of.h); from that one
// description come its column names, its references to its fields, and its insert and
// select statements. The store's generic writer, readers, enumerations and caches move
// rows through this interface without knowing their types.
//
// A row is made empty (every field zero or empty, no store) and filled by a reader or by
// the mapping of an event. Rows are handed around as shared pointers; one row object may
// be read by several tasks, but only its maker fills it.

#include "quorapp/dbutil/sqlite.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quorhints/hints.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

namespace quor::events {
class Backend;
}

namespace quor::client_backend {

struct AccountKeyRingRow;
struct AccountRow;
struct ChannelMemberEventRow;
struct ChannelRow;
struct ChannelSessionKeyRow;
struct MessageRow;
struct OrgMemberEventRow;
struct OrgRow;
struct ProfileRow;

// What a row needs of the store that read or stored it. The store object implements it;
// the record views of the rows reach the rest of the store through it.
class RowStore {
 public:
  virtual ~RowStore() = default;
  // The account storage name: 32 lower-case hex characters, empty for the in-memory
  // store. Channel table names are built from it.
  virtual std::string_view StorageName() const = 0;
  // The store as the event rules see it: its lookups by hash as record views. The record
  // views of the rows reach other records through it. By default events::NullBackend(),
  // whose every lookup fails.
  virtual events::Backend& AsBackend();

  // The store-side operations behind the record views of the rows (row_views.cpp):
  // each view operation that needs more than a lookup by hash calls one of these. The
  // store (ClientBackend) defines them; here every one fails with "row has no store". They
  // are also the row operations of the same names, callable on the store.

  // An account's profile item; its newest key ring; its key ring in force at server time t.
  virtual Result<std::shared_ptr<ProfileRow>> Profile(const AccountRow& account,
                                                      std::string_view item);
  virtual Result<std::shared_ptr<AccountKeyRingRow>> LatestKeyRingRow(const AccountRow& account);
  virtual Result<std::shared_ptr<AccountKeyRingRow>> AccountKeyRingRowAtTime(
      const AccountRow& account, uint64_t t);
  // None when the key ring belongs to the local account.
  virtual Result<void> IsMyKeyRing(const AccountKeyRingRow& key_ring);
  // An organisation's newest member event; the member event of `account` (its hash) in
  // force at t; the organisation's member event in force at t.
  virtual Result<std::shared_ptr<OrgMemberEventRow>> LastMemberEventRow(const OrgRow& org);
  virtual Result<std::shared_ptr<OrgMemberEventRow>> OrgMemberEventRowAtTime(const OrgRow& org,
                                                                             BytesView account,
                                                                             uint64_t t);
  virtual Result<std::shared_ptr<OrgMemberEventRow>> LastOrgMemberEventRowAtTime(const OrgRow& org,
                                                                                 uint64_t t);
  // A channel's newest message of a category, newest session key and newest member event;
  // the member event of `account` in force at t, the channel's member event and session
  // key in force at t.
  virtual Result<std::shared_ptr<MessageRow>> LastMessageRow(const ChannelRow& channel,
                                                             uint16_t category);
  virtual Result<std::shared_ptr<ChannelSessionKeyRow>> LatestSessionKeyRow(
      const ChannelRow& channel);
  virtual Result<std::shared_ptr<ChannelMemberEventRow>> LastMemberEventRow(
      const ChannelRow& channel);
  virtual Result<std::shared_ptr<ChannelMemberEventRow>> ChannelMemberEventRowAtTime(
      const ChannelRow& channel, BytesView account, uint64_t t);
  virtual Result<std::shared_ptr<ChannelMemberEventRow>> LastChannelMemberEventRowAtTime(
      const ChannelRow& channel, uint64_t t);
  virtual Result<std::shared_ptr<ChannelSessionKeyRow>> SessionKeyRowAtTime(
      const ChannelRow& channel, uint64_t t);
};

// The part of every row that is no column: the store that read or stored it (not owned;
// the store outlives the rows it hands out). Null until a reader or the mapping sets it.
struct RowInternals {
  RowStore* backend = nullptr;
};

// How a column's value is kept, bound and read.
enum class ColumnKind {
  kBytes,  // std::string of bytes; a blob; empty is stored as NULL and NULL reads as empty
  kText,   // std::string; text; empty is the empty text; NULL fails the read
  kU64,    // uint64_t; integer (only values below 2^63 occur)
  kS64,    // int64_t
  kS32,    // int32_t
  kU16,    // uint16_t
};

// A reference to one field of one row, typed by its column's kind. Valid while the row
// lives.
class ColumnRef {
 public:
  using Field = std::variant<std::string*, uint64_t*, int64_t*, int32_t*, uint16_t*>;
  ColumnRef(ColumnKind kind, Field field) : kind_(kind), field_(field) {}

  ColumnKind kind() const { return kind_; }
  const Field& field() const { return field_; }
  // The field's value as a statement argument (views the field: keep the row alive).
  dbutil::Arg ToArg() const;
  // The field as the target of a read.
  dbutil::Dest ToDest() const;

 private:
  ColumnKind kind_;
  Field field_;
};

// Arguments for an insert, or targets for a read, in column order.
std::vector<dbutil::Arg> ToArgs(const std::vector<ColumnRef>& refs);
std::vector<dbutil::Dest> ToDests(const std::vector<ColumnRef>& refs);

// The description of a child row relative to its parent, for the newest-child cache.
struct ChildRowLookupData {
  std::string Table;         // with "<channel schema>." in front for a channel database
  std::string ParentColumn;  // the column that holds the parent's hash
  Bytes ParentHash;
  uint16_t Category = 0;     // a message category; 0 stands for every category
  uint64_t Time = 0;         // the child's time in ms
};

// Every stored row. GetHash is the row's Id; GetServerHint its Server_hint, or empty for a
// type without that column.
class Row : public quorhints::GetHasherGetServerHinter {
 public:
  // A new list of the column names, in column order.
  virtual std::vector<std::string> columnNames() const = 0;
  // A new list of references to this row's fields, in column order: the arguments of the
  // insert and the targets of a read.
  virtual std::vector<ColumnRef> columnValues() = 0;
  // The table the row lives in; for tables of a channel database "<channel schema>.<table>",
  // which needs the row's Channel and its store.
  virtual std::string getTableName() const = 0;
  // "insert into <table> (\n\t\t<columns>)\n\t\tvalues (<?, ...>)\n\t"; no conflict clause.
  virtual std::string insertCmd(std::string_view table) const = 0;
  // The row's store, set and read through this.
  virtual RowInternals& internals() = 0;
  // "select\n\t\t<columns>\n\t\tfrom <table> where id = ?\n\t".
  virtual std::string selectCmd(std::string_view table) const = 0;
  // "select\n\t\t<columns>\n\t\tfrom <table> <clause>", the clause unchanged (it may be
  // empty, leaving the trailing blank).
  virtual std::string selectCmdWhere(std::string_view table, std::string_view clause) const = 0;
  // The channel whose database holds the row (its Channel); null for a row of the account
  // database.
  virtual const Bytes* rowChannel() const { return nullptr; }
};

// `row` as a T when it is exactly a T (not a type derived from T), else null: a type
// comparison first, so that rows of other types cost no search of the class hierarchy.
template <class T>
T* rowAs(Row& row) {
  return typeid(row) == typeid(T) ? dynamic_cast<T*>(&row) : nullptr;
}
template <class T>
const T* rowAs(const Row& row) {
  return typeid(row) == typeid(T) ? dynamic_cast<const T*>(&row) : nullptr;
}

// A row that can be the newest child of a parent (the newest-child cache takes these).
class CachedChild : public virtual Row {
 public:
  virtual ChildRowLookupData childLookupData() const = 0;
};

// The statement texts of a column list (the names joined by ", ").
std::string InsertCmdText(std::string_view table, std::string_view column_list, size_t columns);
std::string SelectCmdText(std::string_view table, std::string_view column_list);
std::string SelectCmdWhereText(std::string_view table, std::string_view column_list,
                               std::string_view clause);

// The table name of a channel database table: "<channel schema name>.<table>", the schema
// name built from the store's storage name and the channel id. A missing store is a
// programming error and ends the process.
std::string ChannelTableName(const RowStore* store, BytesView channel, std::string_view table);

}  // namespace quor::client_backend
