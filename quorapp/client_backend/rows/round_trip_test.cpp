// Every row type through its real table: the schema files, the generated statements and
// the generic binding meet here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <typeinfo>

#include "quorapp/dbutil/dbutil.h"
#include "testing/dbutil/test_support.h"
#include "testing/store/row_test_cases.h"

namespace quor::client_backend {
namespace {

using dbutil::Blob;
using dbutil::Conn;
using dbutil::Dest;
using dbutil::Text;
using testing::AllRowCases;
using testing::FakeStore;
using testing::RowCase;

// SetUp names the attached channel database after this storage name and kChannel, and store_
// reports the same storage name. If either differed, a channel row's getTableName would point at a
// schema that is not attached.
const std::string kStorage = "00112233445566778899aabbccddeeff";
const Bytes kChannel(32, '\x7c');

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char holding a byte
  // above 0x7f may be negative, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Byte lengths that the tables' checks accept.
size_t BytesLength(const std::string& column) {
  if (column == "Sig") return 72;
  if (column == "Server_hint") return 48;
  return 32;
}

// Fills every field with a value that depends on the row type, the column and `seed`,
// covering the ends of each integer kind. Rows of different types get different ids (a
// deletion row must not name a message of another case).
void Fill(Row& row, int seed) {
  auto names = row.columnNames();
  auto values = row.columnValues();
  // The salt lies in 0..96 and is the same for every row of one type within a run, so the same
  // type and seed fill a row identically.
  int salt = static_cast<int>(std::hash<std::string>{}(typeid(row).name()) % 97);
  for (size_t i = 0; i < values.size(); ++i) {
    // With seed 1 and salt 40, column 3 gets 100 + 40 + 3 = 143.
    int v = seed * 100 + salt + static_cast<int>(i);
    std::visit(
        [&](auto* field) {
          using F = std::remove_pointer_t<decltype(field)>;
          // Byte columns repeat the low eight bits of v (300 gives 44), then the first two bytes
          // are overwritten: a leading zero shows up any binding that stops at a terminator, and
          // the salt marks the row type. The integers sit near their limits: 2^62 + v still fits
          // SQLite's signed 64-bit integer, -(2^40) - v needs more than 32 bits, and a uint16_t
          // with v = 143 becomes 65392.
          if constexpr (std::is_same_v<F, std::string>) {
            if (values[i].kind() == ColumnKind::kText) {
              *field = "text " + names[i] + " \xc3\xa4 " + std::to_string(v);
            } else {
              *field = Bytes(BytesLength(names[i]), static_cast<char>(v));
              (*field)[0] = '\0';  // bytes, not text
              (*field)[1] = static_cast<char>(salt);
            }
          } else if constexpr (std::is_same_v<F, uint64_t>) {
            *field = (uint64_t{1} << 62) + static_cast<uint64_t>(v);
          } else if constexpr (std::is_same_v<F, int64_t>) {
            *field = -(int64_t{1} << 40) - v;
          } else if constexpr (std::is_same_v<F, int32_t>) {
            *field = INT32_MIN + v;
          } else {
            *field = static_cast<uint16_t>(65535 - v);
          }
        },
        values[i].field());
  }
}

// Each column's value as text, to compare rows of one type.
std::vector<std::string> Snapshot(Row& row) {
  std::vector<std::string> out;
  for (const auto& ref : row.columnValues()) {
    std::visit(
        [&](auto* field) {
          using F = std::remove_pointer_t<decltype(field)>;
          if constexpr (std::is_same_v<F, std::string>) {
            // Strings are copied with their full length, so zero bytes and everything after them
            // take part in the comparison.
            out.push_back(*field);
          } else {
            out.push_back(std::to_string(*field));
          }
        },
        ref.field());
  }
  return out;
}

class RowRoundTripTest : public ::testing::Test {
 protected:
  // The order matters: the directories are configured before any database is opened, the channel
  // file is upgraded before it is attached, and SetConnMode names a schema that exists only after
  // the attach.
  void SetUp() override {
    dbutil::testing::ConfigureStoreDirs(dir_.path(), QUOR_SCHEMA_DIR);
    ::setenv("QUORAPP_SKIP_FSYNC", "1", 1);
    auto conn = dbutil::OpenInMemoryDatabaseConnection(dbutil::PerLocAcctUpgrades(), "",
                                                       dbutil::kAccountSchemaFile);
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = std::move(*conn);
    schema_ = dbutil::ChannelSchemaName(kStorage, kChannel);
    std::string file = dir_.Join(schema_ + ".sqlite");
    ASSERT_TRUE(dbutil::UpgradeChannelDb(file));
    // A schema name cannot be a bound parameter, so it is joined into the text, while the file
    // path is bound. Channel rows then reach their tables as "<schema>.<table>" over the same
    // connection as the account tables.
    ASSERT_TRUE(conn_->Exec("attach $1 as " + schema_, {Text(file)}));
    ASSERT_TRUE(dbutil::SetConnMode(*conn_, schema_));
  }
  // The environment belongs to the whole process, so the setting would otherwise carry over into
  // later tests.
  void TearDown() override { ::unsetenv("QUORAPP_SKIP_FSYNC"); }

  std::shared_ptr<Row> Made(const RowCase& c, int seed) {
    auto row = c.make();
    // The store must be set before getTableName is called on a channel row, because
    // ChannelTableName ends the process without one.
    row->internals().backend = &store_;
    Fill(*row, seed);
    if (auto* m = dynamic_cast<MessageRow*>(row.get())) {
      // Fill has just written a generated value here. It would name a schema that was never
      // attached, so the channel is put back after Fill, not before.
      m->Channel = kChannel;
      // Filled by the database from message_deletion, not stored with the message.
      m->Deletion_account.clear();
      m->Deletion_time = 0;
    }
    if (auto* d = dynamic_cast<MessageDeletionRow*>(row.get())) d->Channel = kChannel;
    return row;
  }

  // The retention policy's references must exist: foreign keys are on.
  void InsertReferencedRows(Row& row) {
    // Other row types pass through untouched. "insert or ignore" lets the same parent, key ring or
    // account be asked for more than once.
    auto* p = dynamic_cast<ChannelRetentionPolicyRow*>(&row);
    if (p == nullptr) return;
    ASSERT_TRUE(conn_->Exec("insert or ignore into channel_session_key (id, last_msg_categories, "
                            "client_creation_time, creation_time) values (?, '', 0, 0)",
                            {Blob(p->Parent)}));
    ASSERT_TRUE(conn_->Exec("insert or ignore into account_keyring (id, client_creation_time, "
                            "creation_time) values (?, 0, 0)",
                            {Blob(p->Author_keyring)}));
    ASSERT_TRUE(conn_->Exec("insert or ignore into account (id, email, client_creation_time, "
                            "creation_time) values (?, '', 0, 0)",
                            {Blob(p->Author)}));
  }

  void Insert(Row& row) {
    InsertReferencedRows(row);
    // The arguments view the row's fields, so the row must stay alive and unchanged until Exec
    // returns.
    auto args = ToArgs(row.columnValues());
    auto r = conn_->Exec(row.insertCmd(row.getTableName()), args);
    ASSERT_TRUE(r) << r.error().Text();
  }

  Result<std::shared_ptr<Row>> ReadBack(const RowCase& c, BytesView id) {
    auto row = c.make();
    row->internals().backend = &store_;
    // The channel is needed before the read, since getTableName builds the schema name from it.
    if (auto* m = dynamic_cast<MessageRow*>(row.get())) m->Channel = kChannel;
    if (auto* d = dynamic_cast<MessageDeletionRow*>(row.get())) d->Channel = kChannel;
    std::string table = row->getTableName();
    // These references point into the new row, so Scan fills its fields directly. Both the
    // select's column list and the targets follow column order, which is what pairs them.
    auto values = row->columnValues();
    QUOR_TRY(conn_->QueryRow(row->selectCmd(table), {Blob(id)}).Scan(ToDests(values)));
    return row;
  }

  // The stored table behind a row (the view's table for messages).
  std::string StoredTable(Row& row) {
    std::string table = row.getTableName();
    // SQLite reports no NOT NULL columns for a view, so asking the view would let the empty-bytes
    // test clear columns that the table requires.
    if (dynamic_cast<MessageRow*>(&row) != nullptr) return schema_ + ".message";
    return table;
  }

  // "schema.table" as ("schema.", "table"); a name without schema as ("", name).
  static std::pair<std::string, std::string> SplitTable(const std::string& table) {
    auto dot = table.find('.');
    if (dot == std::string::npos) return {"", table};
    return {table.substr(0, dot + 1), table.substr(dot + 1)};
  }

  // The byte columns that the table declares NOT NULL (they must stay filled).
  std::vector<std::string> NotNullColumns(Row& row) {
    auto [prefix, name] = SplitTable(StoredTable(row));
    std::vector<std::string> out;
    auto rows = conn_->Query("select name, \"notnull\" from " + prefix + "pragma_table_info(?)", {Text(name)});
    EXPECT_TRUE(rows) << rows.error().Text();
    // EXPECT_TRUE does not stop the function, so the loop tests rows itself before using it. An
    // error from Next ends the loop just as the last row does.
    while (rows && rows->Next().value_or(false)) {
      std::string col;
      int64_t notnull = 0;
      EXPECT_TRUE(rows->Scan({Dest::Text(&col), &notnull}));
      if (notnull != 0) out.push_back(Lower(col));
    }
    return out;
  }

  std::vector<std::string> StoredColumnNames(Row& row) {
    auto [prefix, name] = SplitTable(row.getTableName());
    std::vector<std::string> out;
    // This asks getTableName and not StoredTable, so for messages the view's columns are compared,
    // deletion columns included. cid is the column's position.
    auto rows = conn_->Query("select name from " + prefix + "pragma_table_info(?) order by cid", {Text(name)});
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) {
      std::string col;
      EXPECT_TRUE(rows->Scan({Dest::Text(&col)}));
      if (col != "rowid") out.push_back(Lower(col));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its attached file.
  dbutil::testing::TempDir dir_;
  FakeStore store_{kStorage};
  std::unique_ptr<Conn> conn_;
  std::string schema_;
};

std::vector<RowCase> StoredCases() {
  auto cases = AllRowCases();
  // Only ever part of a message body, never a stored row.
  std::erase_if(cases, [](const RowCase& c) { return c.name == "LabeledAttachmentRow"; });
  return cases;
}

TEST_F(RowRoundTripTest, EveryTableHasItsRowsColumnsInOrder) {
  for (const auto& c : StoredCases()) {
    SCOPED_TRACE(c.name);
    auto row = Made(c, 1);
    std::vector<std::string> want;
    for (const auto& n : row->columnNames()) want.push_back(Lower(n));
    // Comparing whole lists makes a missing, extra or moved column fail; only letter case is
    // ignored.
    EXPECT_EQ(StoredColumnNames(*row), want);
  }
}

TEST_F(RowRoundTripTest, EveryRowComesBackAsStored) {
  auto cases = StoredCases();
  // Adding or removing a stored row type in AllRowCases means changing this count.
  ASSERT_EQ(cases.size(), 23u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Made(c, 1);
    Insert(*row);
    auto back = ReadBack(c, row->GetHash());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(Snapshot(**back), Snapshot(*row));
  }
}

// Empty byte strings go in as NULL and come back empty; the table's NOT NULL byte columns
// (and the id) keep their values.
TEST_F(RowRoundTripTest, EmptyBytesAreStoredAsNull) {
  for (const auto& c : StoredCases()) {
    SCOPED_TRACE(c.name);
    auto row = Made(c, 2);
    auto keep = NotNullColumns(*row);
    auto names = row->columnNames();
    auto values = row->columnValues();
    std::vector<std::string> emptied;
    // Starts at 1 to leave the id filled, since the queries below find the row by it.
    for (size_t i = 1; i < values.size(); ++i) {
      if (values[i].kind() != ColumnKind::kBytes) continue;
      if (std::find(keep.begin(), keep.end(), Lower(names[i])) != keep.end()) continue;
      // A message's channel names its database.
      if (names[i] == "Channel" && dynamic_cast<MessageRow*>(row.get()) != nullptr) continue;
      std::get<std::string*>(values[i].field())->clear();
      emptied.push_back(names[i]);
    }
    Insert(*row);
    for (const auto& col : emptied) {
      std::string type;
      // typeof tells NULL from a zero-length blob, which would give "blob"; reading the value back
      // could not, as both arrive as an empty string.
      auto r = conn_->QueryRow("select typeof(" + col + ") from " + row->getTableName() + " where id = ?",
                               {Blob(row->GetHash())})
                   .Scan({Dest::Text(&type)});
      ASSERT_TRUE(r) << col << ": " << r.error().Text();
      EXPECT_EQ(type, "null") << col;
    }
    auto back = ReadBack(c, row->GetHash());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(Snapshot(**back), Snapshot(*row));
  }
}

TEST_F(RowRoundTripTest, DuplicateIdIsRefused) {
  for (const auto& c : StoredCases()) {
    if (c.name == "IntegrationProfileRow") continue;  // replaces on conflict, as its upgrade made it
    SCOPED_TRACE(c.name);
    auto row = Made(c, 3);
    Insert(*row);
    auto again = Made(c, 3);
    // Calls Exec directly because Insert asserts success. The same seed gives the second row the
    // same id.
    EXPECT_FALSE(conn_->Exec(again->insertCmd(again->getTableName()), ToArgs(again->columnValues())));
  }
}

// A deletion row of a stored message empties the message and shows through its row.
TEST_F(RowRoundTripTest, MessageReadsItsDeletion) {
  const RowCase* message = nullptr;
  const RowCase* deletion = nullptr;
  // message and deletion point into this vector, so it must outlive them.
  auto cases = StoredCases();
  for (const auto& c : cases) {
    if (c.name == "MessageRow") message = &c;
    if (c.name == "MessageDeletionRow") deletion = &c;
  }
  auto m = Made(*message, 4);
  Insert(*m);
  // Reading before the deletion gives the baseline: a message without a deletion row shows zero
  // and empty deletion fields.
  auto fresh = ReadBack(*message, m->GetHash());
  ASSERT_TRUE(fresh);
  auto* before = dynamic_cast<MessageRow*>(fresh->get());
  EXPECT_EQ(before->Deletion_time, 0u);
  EXPECT_EQ(before->Deletion_account, "");

  auto d = Made(*deletion, 5);
  auto* del = dynamic_cast<MessageDeletionRow*>(d.get());
  // The shared id is what ties the deletion to the message; seed 5 keeps its other values apart
  // from the message's.
  del->Id = m->GetHash();
  Insert(*d);
  auto back = ReadBack(*message, m->GetHash());
  ASSERT_TRUE(back) << back.error().Text();
  auto* after = dynamic_cast<MessageRow*>(back->get());
  EXPECT_EQ(after->Data, "");
  EXPECT_EQ(after->Deletion_token, "");
  EXPECT_EQ(after->Text, "");
  EXPECT_EQ(after->Deletion_account, del->Deletion_account);
  EXPECT_EQ(after->Deletion_time, del->Deletion_time);
  // The signature survives the deletion; m still holds the values that were inserted.
  EXPECT_EQ(after->Sig, dynamic_cast<MessageRow*>(m.get())->Sig);
}

// profile_items keeps one row per author and item: a later insert replaces the older row.
TEST_F(RowRoundTripTest, ProfileItemReplacesOlderOfSameAuthorAndItem) {
  ProfileRow older, newer;
  Fill(older, 6);
  Fill(newer, 7);
  // The seeds give the two rows different ids, so the insert can only collide on author and item.
  newer.Author = older.Author;
  newer.Item = older.Item;
  Insert(older);
  Insert(newer);
  int64_t n = 0;
  ASSERT_TRUE(conn_->QueryRow("select count(*) from profile_items where author = ? and item = ?",
                              {Blob(older.Author), Text(older.Item)})
                  .Scan({&n}));
  EXPECT_EQ(n, 1);
  // The count shows that one row is left; the id shows that it is the newer one.
  Bytes id;
  ASSERT_TRUE(conn_->QueryRow("select id from profile_items where author = ? and item = ?",
                              {Blob(older.Author), Text(older.Item)})
                  .Scan({Dest::Blob(&id)}));
  EXPECT_EQ(id, newer.Id);
}

}  // namespace
}  // namespace quor::client_backend
