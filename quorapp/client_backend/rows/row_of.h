#pragma once

// RowOf<T>: the generated row operations, from one description of T's columns.
//
// A row type names its columns once, as a list macro of (kind, name) pairs in column order:
//
//   #define QUOR_ACCOUNT_ROW(X) X(Bytes, Id) X(Bytes, Parent) X(Text, Email) ...
//   struct AccountRow : RowOf<AccountRow> { QUOR_ROW_BODY(AccountRow, "account", QUOR_ACCOUNT_ROW) };
//
// QUOR_ROW_BODY declares the fields (zero or empty) and the column description
// (`Columns()`), and names the table (`kTable`). Kinds: Bytes, Text, U64, S64, S32, U16.
// GetHash reads the field Id; GetServerHint the field Server_hint when the type has one.

#include "quorapp/client_backend/rows/row.h"

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quor::client_backend {

// One column of row type T: its name, kind and field.
template <class T>
struct ColumnDef {
  std::string_view name;
  ColumnKind kind;
  std::variant<std::string T::*, uint64_t T::*, int64_t T::*, int32_t T::*, uint16_t T::*> member;
};

template <class T>
constexpr ColumnDef<T> BytesCol(std::string_view name, std::string T::*m) {
  return {name, ColumnKind::kBytes, m};
}
template <class T>
constexpr ColumnDef<T> TextCol(std::string_view name, std::string T::*m) {
  return {name, ColumnKind::kText, m};
}
template <class T, class I>
constexpr ColumnDef<T> IntCol(std::string_view name, I T::*m) {
  static_assert(std::is_same_v<I, uint64_t> || std::is_same_v<I, int64_t> ||
                std::is_same_v<I, int32_t> || std::is_same_v<I, uint16_t>);
  constexpr ColumnKind kind = std::is_same_v<I, uint64_t>  ? ColumnKind::kU64
                              : std::is_same_v<I, int64_t> ? ColumnKind::kS64
                              : std::is_same_v<I, int32_t> ? ColumnKind::kS32
                                                           : ColumnKind::kU16;
  return {name, kind, m};
}
template <class T>
constexpr ColumnDef<T> U64Col(std::string_view n, uint64_t T::*m) {
  return IntCol(n, m);
}
template <class T>
constexpr ColumnDef<T> S64Col(std::string_view n, int64_t T::*m) {
  return IntCol(n, m);
}
template <class T>
constexpr ColumnDef<T> S32Col(std::string_view n, int32_t T::*m) {
  return IntCol(n, m);
}
template <class T>
constexpr ColumnDef<T> U16Col(std::string_view n, uint16_t T::*m) {
  return IntCol(n, m);
}

#define QUOR_ROW_FIELD_TYPE_Bytes ::quor::Bytes
#define QUOR_ROW_FIELD_TYPE_Text std::string
#define QUOR_ROW_FIELD_TYPE_U64 uint64_t
#define QUOR_ROW_FIELD_TYPE_S64 int64_t
#define QUOR_ROW_FIELD_TYPE_S32 int32_t
#define QUOR_ROW_FIELD_TYPE_U16 uint16_t
#define QUOR_ROW_FIELD(kind, name) QUOR_ROW_FIELD_TYPE_##kind name{};
#define QUOR_ROW_COLUMN(kind, name) ::quor::client_backend::kind##Col(#name, &Self::name),

// The fields, the column description and the table name of a row type (see above).
#define QUOR_ROW_BODY(Type, table, COLUMNS)                                   \
  using Self = Type;                                                          \
  static constexpr std::string_view kTable = table;                           \
  COLUMNS(QUOR_ROW_FIELD)                                                     \
  static std::span<const ::quor::client_backend::ColumnDef<Type>> Columns() { \
    static constexpr ::quor::client_backend::ColumnDef<Type> kColumns[] = {   \
        COLUMNS(QUOR_ROW_COLUMN)};                                            \
    return kColumns;                                                          \
  }

// The column names of a description joined by ", " (made once per row type).
template <class T>
const std::string& ColumnList() {
  static const std::string list = [] {
    std::string out;
    for (const auto& c : T::Columns()) {
      if (!out.empty()) out += ", ";
      out += c.name;
    }
    return out;
  }();
  return list;
}

template <class T>
class RowOf : public virtual Row {
 public:
  Bytes GetHash() const override {
    if constexpr (requires(const T& t) { t.Id; }) {
      return self().Id;
    } else {
      return Bytes();  // a type without Id gives its hash itself
    }
  }
  Bytes GetServerHint() const override {
    if constexpr (requires(const T& t) { t.Server_hint; }) {
      return self().Server_hint;
    } else {
      return Bytes();
    }
  }
  std::vector<std::string> columnNames() const override {
    std::vector<std::string> out;
    for (const auto& c : T::Columns()) out.emplace_back(c.name);
    return out;
  }
  std::vector<ColumnRef> columnValues() override {
    std::vector<ColumnRef> out;
    out.reserve(T::Columns().size());
    T& row = static_cast<T&>(*this);
    for (const auto& c : T::Columns()) {
      std::visit([&](auto member) { out.emplace_back(c.kind, &(row.*member)); }, c.member);
    }
    return out;
  }
  std::string getTableName() const override { return std::string(T::kTable); }
  std::string insertCmd(std::string_view table) const override {
    return InsertCmdText(table, ColumnList<T>(), T::Columns().size());
  }
  RowInternals& internals() override { return internals_; }
  std::string selectCmd(std::string_view table) const override {
    return SelectCmdText(table, ColumnList<T>());
  }
  std::string selectCmdWhere(std::string_view table, std::string_view clause) const override {
    return SelectCmdWhereText(table, ColumnList<T>(), clause);
  }

  RowInternals internals_;

 protected:
  const T& self() const { return static_cast<const T&>(*this); }
};

// A row whose newest instance per parent the store caches: siblings share the column
// "parent" of the row's own table, and the child's time is its Creation_time.
template <class T>
class ParentChildOf : public RowOf<T>, public CachedChild {
 public:
  ChildRowLookupData childLookupData() const override {
    const T& row = this->self();
    return {std::string(T::kTable), "parent", row.Parent, 0, row.Creation_time};
  }
};

}  // namespace quor::client_backend
