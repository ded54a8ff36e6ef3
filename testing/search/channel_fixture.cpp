/*
 * Turns table entries into message rows with encoded bodies and writes them through the store's
 * storeRow, so that searches have something to find. The free functions work on a given store and
 * return errors as Result, while the fixture's methods use its own store and report through gtest.
 * WriteChannel keeps a fixed order: messages, then deletions, then the state of the side tables,
 * since the earlier writes may fill those tables.
 */
#include "testing/search/channel_fixture.h"

#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

namespace quor::search::testing {

Bytes FixtureBody(const FixtureMessage& m) {
  nlohmann::json body = nlohmann::json::object();
  if (!m.files.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < m.files.size(); ++i) {
      // Sixteen ids are set aside per message, so ids stay distinct up to 16 files each: the
      // second file of message 4 gets 4 * 16 + 1 = 65.
      list.push_back({{"Id", util::Base64Std(Id(m.n * 16 + static_cast<int>(i), 'f'))},
                      {"Creation_time", m.time},
                      {"Ciphertext_length", 9},
                      {"FileName", m.files[i]}});
    }
    // The list is dumped to text and Base64-encoded, so the body holds it as a string, not as a
    // nested array.
    body["Attachments"] = util::Base64Std(list.dump());
  }
  if (!m.mentions.empty()) body["Highlighted"] = m.mentions;
  body["Text"] = m.text;
  // The byte 3 before the JSON marks the body as version 3.
  return "\x03" + body.dump();
}

Result<void> StoreChannelRow(client_backend::ClientBackend& store, BytesView channel, BytesView org) {
  QUOR_TRY_ASSIGN(auto tx, store.StartWriteTransaction());
  auto stored = client_backend::BackendInternals(store).storeRow(
      *tx, client_backend::testing::MakeChannel(channel, org));
  // Closed before the result is looked at, so a failed store does not skip the Close. The store's
  // error is returned ahead of one from Close.
  Result<void> closed = tx->Close();
  QUOR_TRY(stored);
  return closed;
}

Result<void> StoreChannelMessages(client_backend::ClientBackend& store, BytesView channel,
                                  const std::vector<FixtureMessage>& messages) {
  const std::string schema = store.channelSchemaName(channel);
  QUOR_TRY_ASSIGN(auto tx, store.StartWriteTransactionForChannel(schema));
  // The lambda confines the early returns of QUOR_TRY, so the Close below is reached after a
  // failure too.
  auto body = [&]() -> Result<void> {
    for (const auto& m : messages) {
      auto row = client_backend::testing::MakeMessage(channel, MessageId(m.n), m.time, m.category,
                                                      m.text, FixtureBody(m));
      row->Author = m.authorId.empty() ? AccountId(m.author) : m.authorId;
      row->Parent = Id(1, m.parent);
      row->Client_creation_time = m.time;
      QUOR_TRY_ASSIGN(bool stored, client_backend::BackendInternals(store).storeRow(*tx, row));
      // storeRow can also report false without an error; that counts as a failure here, so no
      // message goes missing unnoticed.
      if (!stored) return Fail("message " + util::HexLower(row->Id) + " not stored");
    }
    // Runs in the same transaction as the rows it vouches for.
    QUOR_TRY(tx->Exec("update " + schema + ".search_tables_built set applied = 2"));
    return Ok();
  };
  Result<void> done = body();
  Result<void> closed = tx->Close();
  QUOR_TRY(done);
  return closed;
}

void ChannelFixture::WriteChannel(const std::vector<FixtureMessage>& messages, SideTables side) {
  InChannelWrite(kChannel, [&](client_backend::WriteTx& tx) {
    for (const auto& m : messages) {
      auto row = client_backend::testing::MakeMessage(kChannel, MessageId(m.n), m.time, m.category,
                                                      m.text, FixtureBody(m));
      row->Author = AccountId(m.author);
      row->Parent = Id(1, m.parent);
      row->Client_creation_time = m.time;
      auto stored = internals().storeRow(tx, row);
      // A failed ASSERT returns from the lambda only; WriteChannel itself goes on.
      ASSERT_TRUE(stored) << stored.error().Text();
      ASSERT_TRUE(*stored);
    }
  });
  for (const auto& m : messages) {
    if (!m.deleted) continue;
    // Each deletion is a write of its own, after all messages are stored. It is dated 1 ms after
    // its message: 172800200 gives 172800201.
    InChannelWrite(kChannel, [&](client_backend::WriteTx& tx) {
      auto d = std::make_shared<client_backend::MessageDeletionRow>();
      d->Id = MessageId(m.n);
      d->Channel = kChannel;
      d->Deletion_time = m.time + 1;
      d->Deletion_account = AccountId(m.author);
      auto stored = internals().storeRow(tx, d);
      ASSERT_TRUE(stored) << stored.error().Text();
    });
  }
  if (side == SideTables::kCurrent) {
    ChannelExec("update " + schema_ + ".search_tables_built set applied = 2");
  } else {
    // Storing the messages filled these tables, so the stale state has to be made by emptying them
    // and setting applied back to 0.
    ChannelExec("delete from " + schema_ + ".search_attachment");
    ChannelExec("delete from " + schema_ + ".search_mentioned");
    ChannelExec("update " + schema_ + ".search_tables_built set applied = 0");
  }
}

void ChannelFixture::SetReadMarker(int n) {
  auto marker = std::make_shared<client_backend::ChannelHWMRow>();
  // Each n gives a marker row with its own id; the creation time is 1 for all of them.
  marker->Id = Id(n, 'h');
  marker->Parent = kChannel;
  marker->Device = Id(1, 'd');
  marker->Message = MessageId(n);
  marker->Creation_time = 1;
  Store(marker);
}

int64_t ChannelFixture::Scalar(const std::string& sql) {
  auto tx = backend_->StartReadTransactionForChannel(schema_);
  EXPECT_TRUE(tx) << tx.error().Text();
  // No row count can be -1, so a query that yields nothing is not mistaken for an empty table.
  // EXPECT is used because ASSERT needs a void function.
  int64_t v = -1;
  auto r = (*tx)->QueryRow(sql).Scan({&v});
  EXPECT_TRUE(r) << sql << ": " << r.error().Text();
  EXPECT_TRUE((*tx)->Close());
  return v;
}

}  // namespace quor::search::testing
