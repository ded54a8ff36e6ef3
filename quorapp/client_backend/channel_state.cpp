// The state of one channel: its newest message, session key, member event and read
// marker, the unread count, chain knowledge, the member state and session key at a server
// time, and whether the session key must be rotated.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/view_helpers.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {

namespace {

// A member state as the state column holds it: a one-byte blob, never a text.
constexpr std::string_view kRemoved = "b";

// Per account, the latest (greatest ROWID) channel member event after the one the session
// key names; the account of the first that is a removal.
constexpr const char* kRemovedFromChannelSQL =
    "select account from (\n"
    "\t\t\tselect max(ROWID), account, state from channel_member_event\n"
    "\t\t\twhere parent = ?1\n"
    "\t\t\t  and ROWID > (select ROWID from channel_member_event where id = ?2)\n"
    "\t\t\tgroup by account\n"
    "\t\t) where state = ?3 limit 1";

// Per account that is a current channel member (its latest channel member event is no
// removal), the latest organisation member event after the one the session key names; the
// account of the first that is a removal.
constexpr const char* kRemovedFromOrgSQL =
    "select account from (\n"
    "\t\t\tselect max(ROWID), account, state from org_member_event\n"
    "\t\t\twhere parent = ?3\n"
    "\t\t\t  and ROWID > (select ROWID from org_member_event where id = ?2)\n"
    "\t\t\t  and account in (\n"
    "\t\t\t\tselect account from (\n"
    "\t\t\t\t\tselect max(ROWID), account, state from channel_member_event\n"
    "\t\t\t\t\twhere parent = ?1 group by account\n"
    "\t\t\t\t) where state != ?4\n"
    "\t\t\t  )\n"
    "\t\t\tgroup by account\n"
    "\t\t) where state = ?4 limit 1";

constexpr const char* kCountAllSQL =
    "select count(*)\n\t\t\tfrom (\n\t\t\t\tselect 1 from %s where channel = ? and category = ? "
    "limit 101\n\t\t\t)";
constexpr const char* kCountAfterSQL =
    "select count(*)\n\t\t\tfrom (\n\t\t\t\tselect id from %s where creation_time > ? and channel "
    "= ? and category = ? limit 101\n\t\t\t)";

// The first column of the first row of `sql`, when there is a row. `step` names the query
// in errors ("%s failed: %s" for the query as "Query<step>", for reading as "Scan<step>").
Result<std::optional<Bytes>> FirstAccount(ReadTx& tx, const char* sql, dbutil::Args args,
                                          const char* step) {
  auto rows = tx.Query(sql, args);
  if (!rows) return Fail(rows.error().Wrap(Sprintf("Query%s", step)));
  auto more = rows->Next();
  if (!more) return Fail(more.error().Wrap(Sprintf("Scan%s", step)));
  if (!*more) return std::optional<Bytes>();
  Bytes account;
  if (auto r = rows->Scan({dbutil::Dest::Blob(&account)}); !r) {
    return Fail(r.error().Wrap(Sprintf("Scan%s", step)));
  }
  return std::optional<Bytes>(std::move(account));
}

}  // namespace

std::string ClientBackend::GetMessageSchema(const ChannelRow& channel) const {
  return channelSchemaName(channel.Id);
}

// A batch asks this for every message it stores (its chain rule): it keeps the answer, and
// its own messages keep the kept answer current (BatchLookups).
Result<std::shared_ptr<MessageRow>> ClientBackend::LastMessageRow(const ChannelRow& channel,
                                                                  uint16_t category) {
  const bool batch = BatchLookups::Live(*this);
  if (batch) {
    if (auto kept = BatchLookups::KeptNewestMessage(*this, channel.Id, category)) return kept;
  }
  const uint64_t rowsBefore = BackendInternals(*this).rowCacheChanges();
  const uint64_t childrenBefore = newestChild_.changes();
  auto row = LatestMessageInChannelForCategory(channel.Id, category);
  if (!row) {
    return Fail(
        row.error().WithText(Sprintf("LatestMessageInChannelForCategory(%s,%d) failed: %s",
                                     LowerHex(channel.Id).c_str(), category, row.error().c_str())));
  }
  if (batch) {
    MessageRow probe;
    probe.Channel = channel.Id;
    probe.Category = category;
    probe.internals().backend = this;
    BatchLookups::KeepNewestMessage(*this, channel.Id, category,
                                    childIdentifier(probe.childLookupData()), *row, rowsBefore,
                                    childrenBefore);
  }
  return row;
}

Result<events::ChainKnowledge> ClientBackend::ChainKnowledge(const ChannelRow& channel,
                                                             uint16_t category,
                                                             const AccountRow& account) {
  if (category != events::MessageCategoryRegular) return Fail("Only Category Regular supported");
  Bytes id = channel.Id;
  auto factory = [id] {
    auto row = std::make_shared<MessageRow>();
    row->Channel = id;
    return row;
  };
  QUOR_TRY_ASSIGN(auto first, EnumerateRowsSimple(factory, "order by rowid limit 1", {}));
  if (first.empty()) return events::ChainKnowledgeFull;
  auto* message = dynamic_cast<MessageRow*>(first.front().get());
  if (message == nullptr || message->Prev.empty()) return events::ChainKnowledgeFull;
  QUOR_TRY_ASSIGN(auto own, EnumerateRowsSimple(factory, "where author=? limit 1",
                                                ArgList{OwnedArg::Blob(account.Id)}));
  return own.empty() ? events::ChainKnowledgePartial : events::ChainKnowledgePartialOwn;
}

Result<std::shared_ptr<ChannelSessionKeyRow>> ClientBackend::LatestSessionKeyRow(
    const ChannelRow& channel) {
  auto child = std::make_shared<ChannelSessionKeyRow>();
  child->Parent = channel.Id;
  return RowAs<ChannelSessionKeyRow>(getLastChildFromTable(child));
}

Result<std::shared_ptr<ChannelMemberEventRow>> ClientBackend::LastMemberEventRow(
    const ChannelRow& channel) {
  auto child = std::make_shared<ChannelMemberEventRow>();
  child->Parent = channel.Id;
  return RowAs<ChannelMemberEventRow>(getLastChildFromTable(child));
}

Result<std::shared_ptr<ChannelHWMRow>> ClientBackend::HWM(const ChannelRow& channel) {
  auto child = std::make_shared<ChannelHWMRow>();
  child->Parent = channel.Id;
  return RowAs<ChannelHWMRow>(getLastChildFromTable(child));
}

Result<int> ClientBackend::UnreadCount(const ChannelRow& channel) {
  Result<std::shared_ptr<ChannelHWMRow>> marker = HWM(channel);
  // The message table beneath the channel's message view.
  const std::string schema = channelSchemaName(channel.Id);
  const std::string table = schema + ".message";

  uint64_t after = 0;
  if (marker) {
    auto marked = FindMessageRowByHash((*marker)->Message, channel.Id);
    if (!marked) return 0;  // the marked message is gone (retention): nothing counts
    after = (*marked)->Creation_time;
  }
  QUOR_TRY_ASSIGN(auto tx, StartReadTransactionForChannel(schema));
  int64_t count = 0;
  Result<void> scanned =
      marker ? tx->QueryRow(Sprintf(kCountAfterSQL, table.c_str()),
                            {static_cast<long long>(after), dbutil::Blob(channel.Id),
                             static_cast<int>(events::MessageCategoryRegular)})
                   .Scan({&count})
             : tx->QueryRow(
                     Sprintf(kCountAllSQL, table.c_str()),
                     {dbutil::Blob(channel.Id), static_cast<int>(events::MessageCategoryRegular)})
                   .Scan({&count});
  (void)tx->Close();
  QUOR_TRY(scanned);
  return static_cast<int>(count);
}

Result<std::shared_ptr<ChannelMemberEventRow>> ClientBackend::ChannelMemberEventRowAtTime(
    const ChannelRow& channel, BytesView account, uint64_t t) {
  QUOR_TRY_ASSIGN(AtTimeHit hit,
                  keptHashAtTime(
                      channel, AtTimeKind::kMember, account, channel.Id,
                      [] { return std::make_shared<ChannelMemberEventRow>(); },
                      "where account=? and parent=? order by creation_time desc", t,
                      [&] {
                        return ArgList{OwnedArg::Blob(account), OwnedArg::Blob(channel.Id)};
                      }));
  return FindChannelMemberEventRowByHash(*hit.hash);
}

Result<std::shared_ptr<ChannelMemberEventRow>> ClientBackend::LastChannelMemberEventRowAtTime(
    const ChannelRow& channel, uint64_t t) {
  return OneRowAs<ChannelMemberEventRow>(
      EnumerateRowsSimple([] { return std::make_shared<ChannelMemberEventRow>(); },
                          "where parent=? and creation_time <= ? order by rowid desc limit 1",
                          ArgList{OwnedArg::Blob(channel.Id), t}));
}

Result<std::shared_ptr<ChannelSessionKeyRow>> ClientBackend::SessionKeyRowAtTime(
    const ChannelRow& channel, uint64_t t) {
  // The last stored key created at or before t, from the channel's keys in reverse storing
  // order (every message checks it).
  QUOR_TRY_ASSIGN(
      AtTimeList keys,
      keptAtTimeList(AtTimeKind::kSessionKey, channel.Id, {},
                     [] { return std::make_shared<ChannelSessionKeyRow>(); },
                     "where parent=? order by rowid desc",
                     [&] { return ArgList{OwnedArg::Blob(channel.Id)}; }));
  const Bytes* hash = SearchAtTimeList(*keys, t);
  if (hash == nullptr) return WrongNumberOfRows(0);
  return FindChannelSessionKeyRowByHash(*hash);
}

Result<bool> ClientBackend::NeedKeyRotation(const ChannelRow& channel) {
  QUOR_TRY_ASSIGN_WRAP(std::shared_ptr<ChannelSessionKeyRow> key, "LatestSessionKeyRow",
                       LatestSessionKeyRow(channel));
  QUOR_TRY_ASSIGN_WRAP(auto tx, "StartReadTransaction", StartReadTransaction());
  auto result = [&]() -> Result<bool> {
    QUOR_TRY_ASSIGN(
        std::optional<Bytes> removed,
        FirstAccount(*tx, kRemovedFromChannelSQL,
                     {dbutil::Blob(channel.Id), dbutil::Blob(key->Last_channel_member_event),
                      dbutil::Blob(kRemoved)},
                     "1"));
    if (removed) {
      quorlog::Logf("Rotating key because account %s is banned from channel",
                    LowerHex(*removed).c_str());
      return true;
    }
    QUOR_TRY_ASSIGN(
        removed, FirstAccount(*tx, kRemovedFromOrgSQL,
                              {dbutil::Blob(channel.Id), dbutil::Blob(key->Last_org_member_event),
                               dbutil::Blob(channel.Parent), dbutil::Blob(kRemoved)},
                              "2"));
    if (removed) {
      quorlog::Logf("Rotating key because account %s is banned from org",
                    LowerHex(*removed).c_str());
      return true;
    }
    return false;
  }();
  (void)tx->Close();
  return result;
}

}  // namespace quor::client_backend
