/*
 * Checks the statement texts, column lists, table names, hashes and newest-child lookups that the
 * row types answer. One test walks the cases of AllRowCases and holds each to the same rules; the
 * others pin single types whose answers differ or must match to the character. A row is built in
 * place, filled through its fields or through the pointers that columnValues gives, and then
 * asked. Message and message deletion rows build their table name from the store's name and the
 * channel bytes, so a FakeStore is set in their internals before they are asked; the death test
 * leaves it out on purpose.
 */
#include <gtest/gtest.h>

#include "testing/store/row_test_cases.h"

namespace quor::client_backend {
namespace {

using testing::AllRowCases;
using testing::FakeStore;

// Column order matters here: the same list is expected in the insert and in the selects, and the
// values are bound by position, so a reordered column must be reordered here too.
constexpr const char* kKeyRingColumns =
    "Id, Parent, Prev, Client_creation_time, Public_key, Sig_public_key, Sig, Sig_by_prev, "
    "Server_hint, Creation_time, Secret_key, Sig_secret_key";

TEST(RowOperations, StatementTextsOfTheKeyRingRow) {
  AccountKeyRingRow row;
  // Twelve columns give twelve marks. The tabs and line breaks are part of the expected text, so a
  // change of layout alone fails this test.
  EXPECT_EQ(row.insertCmd("account_keyring"),
            std::string("insert into account_keyring (\n\t\t") + kKeyRingColumns +
                ")\n\t\tvalues (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n\t");
  EXPECT_EQ(row.selectCmd("account_keyring"),
            std::string("select\n\t\t") + kKeyRingColumns + "\n\t\tfrom account_keyring where id = ?\n\t");
  EXPECT_EQ(row.selectCmdWhere("account_keyring", "where parent = ? order by rowid desc limit 1"),
            std::string("select\n\t\t") + kKeyRingColumns +
                "\n\t\tfrom account_keyring where parent = ? order by rowid desc limit 1");
  // An empty clause leaves the trailing blank.
  EXPECT_EQ(row.selectCmdWhere("t", ""), std::string("select\n\t\t") + kKeyRingColumns + "\n\t\tfrom t ");
}

// Every type: its column count, one "?" per column, its table and its server hint rule.
TEST(RowOperations, EveryTypeFollowsTheFamily) {
  for (const auto& c : AllRowCases()) {
    SCOPED_TRACE(c.name);
    // The row has no store set, so only operations that work without one may be called on it
    // below.
    auto row = c.make();
    auto names = row->columnNames();
    // This one is an ASSERT because the loop further down indexes names by the position of a
    // value; with differing counts it could read past the end.
    ASSERT_EQ(names.size(), c.columns);
    EXPECT_EQ(row->columnValues().size(), c.columns);
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    std::string marks;
    for (size_t i = 0; i < c.columns; ++i) marks += i == 0 ? "?" : ", ?";
    EXPECT_EQ(row->insertCmd("tb"), "insert into tb (\n\t\t" + list + ")\n\t\tvalues (" + marks + ")\n\t");
    EXPECT_EQ(row->selectCmd("tb"), "select\n\t\t" + list + "\n\t\tfrom tb where id = ?\n\t");
    // An empty table in the case skips the question altogether. That matters for a row that needs
    // a store for its name, since asking it without one ends the process.
    if (!c.table.empty()) {
      EXPECT_EQ(row->getTableName(), c.table);
    }

    // Set every byte field to something; the hint is the Server_hint field or empty.
    auto values = row->columnValues();
    // Names and values are paired by index, which relies on both lists following the same column
    // order. Byte and text columns are both std::string fields, so both are filled, Id with
    // "Id-value" for example; the integer columns hold other pointer types and are passed over.
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto* s = std::get_if<std::string*>(&values[i].field())) **s = names[i] + "-value";
    }
    EXPECT_EQ(row->GetServerHint(), c.has_server_hint ? "Server_hint-value" : "");
    // This type has no Id column of its own to fill; its hash comes from the attachment inside it
    // and is checked in its own test.
    if (c.name != "LabeledAttachmentRow") {
      EXPECT_EQ(row->GetHash(), "Id-value");
    }
  }
}

TEST(RowOperations, ColumnKindsFollowTheFields) {
  ChannelRetentionPolicyRow row;
  auto values = row.columnValues();
  std::vector<ColumnKind> kinds;
  for (const auto& v : values) kinds.push_back(v.kind());
  using K = ColumnKind;
  // The kinds stand in column order. Index 5, the first of the two kS32 entries after kU16, is
  // Max_days, which is written through its pointer below.
  EXPECT_EQ(kinds, (std::vector<K>{K::kBytes, K::kBytes, K::kBytes, K::kBytes, K::kU16, K::kS32,
                                   K::kS32, K::kU64, K::kBytes, K::kBytes, K::kU64, K::kBytes}));
  // References point at the row's own fields.
  *std::get<int32_t*>(values[5].field()) = -3;
  EXPECT_EQ(row.Max_days, -3);
  // The temporary row lives until the end of the full expression, so the references into it are
  // still valid when kind() is read. Index 14 is the fifteenth column.
  EXPECT_EQ(MessageRow().columnValues()[14].kind(), ColumnKind::kText);
}

TEST(RowOperations, LabeledAttachmentIsItsAttachment) {
  LabeledAttachmentRow row;
  row.Attachment.Id = "att-id";
  row.FileName = "a.txt";
  EXPECT_EQ(row.GetHash(), "att-id");
  EXPECT_EQ(row.getTableName(), "attachment");
  EXPECT_EQ(row.GetServerHint(), "");
  EXPECT_EQ(row.columnNames(), std::vector<std::string>{"FileName"});
  FakeStore store("s");
  // Setting the store on the outer row must reach the attachment inside it, so both have to share
  // one RowInternals.
  row.internals().backend = &store;
  EXPECT_EQ(row.Attachment.internals_.backend, &store);
}

TEST(RowOperations, ChannelTablesNameTheChannelsDatabase) {
  FakeStore store("0123456789abcdef0123456789abcdef");
  MessageRow a, b;
  // The explicit length makes the channel exactly two bytes. Each byte becomes two lowercase hex
  // digits with the leading zero kept, so 0a bc reads as 0abc.
  a.Channel = std::string("\x0a\xbc", 2);
  b.Channel = std::string("\xff", 1);
  a.internals().backend = b.internals().backend = &store;
  EXPECT_EQ(a.getTableName(), "channel_0123456789abcdef0123456789abcdef_0abc.vmessage");
  EXPECT_EQ(b.getTableName(), "channel_0123456789abcdef0123456789abcdef_ff.vmessage");
  MessageDeletionRow d;
  d.Channel = a.Channel;
  d.internals().backend = &store;
  EXPECT_EQ(d.getTableName(), "channel_0123456789abcdef0123456789abcdef_0abc.message_deletion");
  // The in-memory store has the empty storage name.
  FakeStore memory("");
  a.internals().backend = &memory;
  EXPECT_EQ(a.getTableName(), "channel__0abc.vmessage");
}

TEST(RowOperationsDeathTest, ChannelTableWithoutStoreEndsTheProcess) {
  MessageRow row;
  row.Channel = "c";
  // The call runs in a child process; the cast to void only discards the result, as the process is
  // expected to end before there is one.
  EXPECT_DEATH((void)row.getTableName(), "critical: rows table name of a channel row asked before its store was set");
}

TEST(RowOperations, NewestChildLookups) {
  FakeStore store("s");
  struct Case {
    std::string name;
    childRowLookupData got;
    std::string table;
    std::string parent_column;
  };
  AccountKeyRingRow kr;
  kr.Parent = "acct";
  kr.Creation_time = 5;
  ChannelHWMRow hwm;
  hwm.Parent = "chan";
  hwm.Creation_time = 6;
  MessageRow msg;
  msg.Channel = std::string("\x01", 1);
  msg.Category = 2;
  msg.Creation_time = 7;
  msg.internals().backend = &store;
  // Each lookup is computed while the list is built, some from temporary rows, so got must own its
  // data. Later checks address the entries by index (0 key ring, 2 hwm, 7 message), so new cases
  // belong at the end.
  const std::vector<Case> cases = {
      {"key ring", kr.childLookupData(), "account_keyring", "parent"},
      {"org member", OrgMemberEventRow().childLookupData(), "org_member_event", "parent"},
      {"hwm", hwm.childLookupData(), "channel_hwm", "parent"},
      {"channel member", ChannelMemberEventRow().childLookupData(), "channel_member_event", "parent"},
      {"retention", ChannelRetentionPolicyRow().childLookupData(), "channel_retention_policy_event", "parent"},
      {"session key", ChannelSessionKeyRow().childLookupData(), "channel_session_key", "parent"},
      {"share", ChannelSessionKeyShareRow().childLookupData(), "channel_session_key_share", "parent"},
      {"message", msg.childLookupData(), "channel_s_01.message", "channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Table, c.table);
    EXPECT_EQ(c.got.ParentColumn, c.parent_column);
  }
  EXPECT_EQ(cases[0].got.ParentHash, "acct");
  EXPECT_EQ(cases[0].got.Time, 5u);
  // A row found by its parent alone reports category 0; the message row below passes on its own
  // category, 2.
  EXPECT_EQ(cases[0].got.Category, 0);
  EXPECT_EQ(cases[2].got.ParentHash, "chan");
  EXPECT_EQ(cases[2].got.Time, 6u);
  // The message lookup is keyed by the Channel field and names the table "message", where
  // getTableName gives "vmessage".
  EXPECT_EQ(cases[7].got.ParentHash, msg.Channel);
  EXPECT_EQ(cases[7].got.Category, 2);
  EXPECT_EQ(cases[7].got.Time, 7u);
}

}  // namespace
}  // namespace quor::client_backend
