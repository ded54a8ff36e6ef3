// The doors through which events enter the store: containers from the server, confirmed
// buckets of local events, single events in the caller's write; and the purge of channels.

#include <mutex>

#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/container_storer.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/categories.h"
#include "quorlib/events/container/container.h"
#include "quorlib/quorerr/store_event_error.h"
#include "quorlib/quorlog/log.h"

namespace quor::client_backend {
namespace {

// The container field naming the channels whose messages the server wants purged.
constexpr std::string_view kPurgeChannels = "purge-channels";

Error reportEventError(const quorerr::StoreEventError& e, quorerr::StoreEventError* failed) {
  if (failed != nullptr) *failed = e;
  return e.AsError();
}

std::string fieldNames(const container::Container& c) {
  std::string out;
  for (const auto& [name, value] : c.BytesData) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

}  // namespace

Result<void> ClientBackend::StoreContainer(const container::Container& c,
                                           quorerr::StoreEventError* failed) {
  auto storer = ContainerStorer::New(*this, c.EventBucket);
  if (!storer) return Fail(reportEventError(storer.error(), failed));

  auto [purge, hasPurge] = c.GetByteArray(kPurgeChannels);
  // The purged channels are attached with the batch's own.
  if (hasPurge) (*storer)->addChannels(purge);
  QUOR_TRY_ASSIGN(std::unique_ptr<WriteTx> tx, (*storer)->StartTx());

  // The write commits on every way out; only its outcome may still undo it all.
  auto result = [&]() -> Result<void> {
    quorlog::Logf("debug: StoreEventBucket: keys = '%s'", fieldNames(c).c_str());
    if (hasPurge) {
      quorlog::Logf("debug: StoreContainer: %zu channel purge requests", purge.size());
      QUOR_TRY_WRAP("purgeMessages", purgeMessages(*tx, purge));
    }
    auto stored = (*storer)->Store(*tx);
    if (!stored) return Fail(reportEventError(stored.error(), failed));
    return Ok();
  }();

  if (auto closed = tx->Close(); !closed) {
    // The COMMIT failed and nothing of the container is stored: say so, whatever the batch
    // reported, so that no caller acknowledges what is not stored.
    if (failed != nullptr) *failed = quorerr::StoreEventError{};
    return Fail(closed.error().Wrap("WriteTx.Close"));
  }
  return result;
}

Result<void> ClientBackend::StoreEventBucket(const events::EventBucket& bucket,
                                             quorerr::StoreEventError* failed) {
  container::Container c;
  c.EventBucket = bucket;
  return StoreContainer(c, failed);
}

Result<void> ClientBackend::StoreEvent(WriteTx& tx, const events::Event& event,
                                       quorerr::StoreEventError* failed) {
  auto storer = ContainerStorer::New(*this, std::span<const events::Event>(&event, 1));
  if (!storer) return Fail(reportEventError(storer.error(), failed));
  auto stored = (*storer)->Store(tx);
  if (!stored) return Fail(reportEventError(stored.error(), failed));
  return Ok();
}

Result<void> ClientBackend::purgeMessages(WriteTx& tx, const std::vector<Bytes>& channels) {
  for (const Bytes& channel : channels) {
    quorlog::Logf("debug: purgeMessages: purging channel: %s", LowerHex(channel).c_str());
    QUOR_TRY(purgeMessagesOneChannel(tx, channel));
  }
  return Ok();
}

// The purged messages also leave the row cache, so that no lookup by hash finds them after
// the purge.
Result<void> ClientBackend::purgeMessagesOneChannel(WriteTx& tx, BytesView channel) {
  quorlog::Logf("debug: purgeMessagesOneChannel: purging from %s", LowerHex(channel).c_str());
  std::lock_guard lock(newestChild_.mu());
  std::string view = channelTableName(channel, "vmessage");
  std::vector<Bytes> purged;
  {
    QUOR_TRY_ASSIGN(dbutil::Rows ids, tx.Query("select id from " + view + " order by rowid"));
    for (;;) {
      QUOR_TRY_ASSIGN(bool more, ids.Next());
      if (!more) break;
      Bytes id;
      QUOR_TRY(ids.Scan({dbutil::Dest::Blob(&id)}));
      purged.push_back(std::move(id));
    }
  }
  QUOR_TRY(tx.Exec("delete from " + view));
  MessageRow shape;
  shape.Channel = Bytes(channel);
  shape.internals().backend = this;
  for (const Bytes& id : purged) rowCache_.Delete(rowCacheKey(shape, id));
  childRowLookupData newest;
  newest.Table = channelTableName(channel, "message");
  newest.ParentHash = Bytes(channel);
  newest.Category = events::MessageCategoryRegular;
  newestChild_.unset(newest);
  return Ok();
}

}  // namespace quor::client_backend
