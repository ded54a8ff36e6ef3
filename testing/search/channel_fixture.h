#pragma once

// One channel's messages in a fresh store, written from a table, for the search's tests.
// Tests only.
//
// Each message row of the table is stored through the store's own insert path (so the
// search side tables are filled as the store fills them), in table order, which is the
// storage order; its body is a version-3 body holding its attachment file names and the
// user ids it mentions. A deleted message is deleted through a deletion row, as the store
// deletes. Afterwards the side tables are marked current (applied 2), or, on request, left
// as the upgrade that creates them leaves an older database: empty, applied 0.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/search/full_config.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/idtext.h"
#include "testing/store/backend_fixture.h"
#include "testing/store/test_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quor::search::testing {

using client_backend::testing::Id;

// One message of a fixture channel.
struct FixtureMessage {
  int n = 0;              // its id is MessageId(n)
  uint64_t time = 0;      // creation time, milliseconds
  int author = 0;         // the author is AccountId(author)
  char parent = 'k';      // the session key (Parent) is Id(1, parent)
  uint16_t category = 1;
  std::string text;
  std::vector<std::string> files;     // attachment file names
  std::vector<std::string> mentions;  // user-form ids the body mentions
  bool deleted = false;
  Bytes authorId;  // when set, the author instead of AccountId(author)
};

inline Bytes MessageId(int n) { return Id(n, 'm'); }
inline Bytes AccountId(int n) { return Id(n, 'a'); }

// A version-3 body with the attachments and mentions of `m`.
Bytes FixtureBody(const FixtureMessage& m);

// Stores a channel row of `org` (no members) in `store` through the store's insert path.
Result<void> StoreChannelRow(client_backend::ClientBackend& store, BytesView channel, BytesView org);

// Stores the messages (not their deletions) in `channel` of `store` through the store's
// insert path, in one write, and marks the channel's side tables current.
Result<void> StoreChannelMessages(client_backend::ClientBackend& store, BytesView channel,
                                  const std::vector<FixtureMessage>& messages);

class ChannelFixture : public client_backend::testing::BackendFixture {
 protected:
  enum class SideTables { kCurrent, kStale };

  void SetUp() override {
    BackendFixture::SetUp();
    InWrite(
        [&](client_backend::WriteTx& tx) { ASSERT_TRUE(backend_->StoreLocalAccount(tx, kMe)); });
    channel_ = client_backend::testing::MakeChannel(kChannel, Id(1, 'o'));
    schema_ = backend_->GetMessageSchema(*channel_);
  }

  // Stores the messages in table order (one write), deletes those marked deleted, and
  // leaves the side tables as `side` says.
  void WriteChannel(const std::vector<FixtureMessage>& messages,
                    SideTables side = SideTables::kCurrent);

  // The read marker of the channel, naming message n.
  void SetReadMarker(int n);

  // Runs one statement in a channel write and expects it to succeed.
  void ChannelExec(const std::string& sql) {
    InChannelWrite(kChannel, [&](client_backend::WriteTx& tx) {
      auto r = tx.Exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().Text();
    });
  }

  // The applied value of the side tables, and the row counts of a channel table.
  int64_t Applied() { return Scalar("select applied from " + schema_ + ".search_tables_built"); }
  int64_t Count(const std::string& table) {
    return Scalar("select count(*) from " + schema_ + "." + table);
  }
  int64_t Scalar(const std::string& sql);

  // The search configuration over this store.
  std::shared_ptr<FullConfig> Config(UrlConfig url, std::vector<std::string> users = {}) {
    auto c = std::make_shared<FullConfig>();
    c->backend = backend_;
    c->urlConfig = std::move(url);
    c->options.Users = std::move(users);
    return c;
  }

  const Bytes kMe = AccountId(1);
  const Bytes kChannel = Id(1, 'c');
  std::shared_ptr<client_backend::ChannelRow> channel_;
  std::string schema_;
};

}  // namespace quor::search::testing
