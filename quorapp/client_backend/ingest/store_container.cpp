// The doors through which events enter the store: containers from the server, confirmed
// buckets of local events, single events in the caller's write; and the purge of channels.

#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/ingest/container_storer.h"
#include "quorapp/dbutil/dbutil.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/container/container.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorerr/store_event_error.h"
#include "quorlib/quorlog/log.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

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

// An id as a log text: at most its first 32 bytes in hex, and its length when longer.
std::string idForLog(BytesView id) {
  constexpr size_t kShown = 32;
  if (id.size() <= kShown) return LowerHex(id);
  return LowerHex(id.substr(0, kShown)) + Sprintf("... (%zu bytes)", id.size());
}

// The channels of a purge list that this store holds a database of, each once, in list
// order. The list comes from the server: an id that cannot be a channel's, or names a
// channel without a database here, is logged and skipped, since purging it would only
// make an empty database (or fail on a file name the file system refuses) every time the
// container arrives.
Result<std::vector<Bytes>> purgeableChannels(ClientBackend& store, const std::vector<Bytes>& ids) {
  std::vector<Bytes> out;
  std::set<Bytes> seen;
  for (const Bytes& id : ids) {
    if (!seen.insert(id).second) continue;
    if (id.size() != hasher::kSha256Size) {
      quorlog::Logf("warning: purgeMessages: skipping %s: not a channel id", idForLog(id).c_str());
      continue;
    }
    QUOR_TRY_ASSIGN(std::string file,
                    dbutil::DatabaseFilePath(store.channelSchemaName(id) + ".sqlite"));
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT)
        return Failf("unable to access %s: %s", file.c_str(), std::strerror(errno));
      quorlog::Logf("debug: purgeMessages: skipping %s: no database of that channel",
                    LowerHex(id).c_str());
      continue;
    }
    out.push_back(id);
  }
  return out;
}

// Purges `channels` in writes of their own, each attaching at most kMaxChannelDbsPerWrite
// channel databases; the first failure stops (what was purged before stays purged). Each
// write's close has the caches forget the purged messages once more before it answers
// (TxManagerOptions::onChangedRows): the purge forgot them inside the write, but a read
// beside it may have read a message before the delete and put it into the row cache after;
// every such read has closed once the write commits.
Result<void> purgeInWritesOfTheirOwn(ClientBackend& store, const std::vector<Bytes>& channels) {
  for (size_t from = 0; from < channels.size(); from += kMaxChannelDbsPerWrite) {
    const size_t to = std::min(channels.size(), from + kMaxChannelDbsPerWrite);
    std::vector<Bytes> group(channels.begin() + static_cast<std::ptrdiff_t>(from),
                             channels.begin() + static_cast<std::ptrdiff_t>(to));
    std::vector<std::string> names;
    names.reserve(group.size());
    for (const Bytes& channel : group) names.push_back(store.channelSchemaName(channel));
    QUOR_TRY_ASSIGN(std::unique_ptr<WriteTx> tx,
                    store.StartWriteTransactionWithSetup(
                        TransactionManager::attachChannelDbsFactory(std::move(names))));
    auto purged = BackendInternals(store).purgeMessages(*tx, group);
    auto closed = tx->Close();
    QUOR_TRY(purged);
    QUOR_TRY(closed);
  }
  return Ok();
}

}  // namespace

Result<void> ClientBackend::StoreContainer(const container::Container& c,
                                           quorerr::StoreEventError* failed) {
  auto storer = ContainerStorer::New(*this, c.EventBucket);
  if (!storer) return Fail(reportEventError(storer.error(), failed));
  // A batch whose own channels are more than one write can attach is refused before
  // anything is written, purges included.
  if ((*storer)->channels().size() > kMaxChannelDbsPerWrite)
    return Fail((*storer)->StartTx().error());

  // The purge comes first, in writes of its own: its channels never count against the
  // databases the batch's write attaches.
  auto [purge, hasPurge] = c.GetByteArray(kPurgeChannels);
  if (hasPurge) {
    quorlog::Logf("debug: StoreContainer: %zu channel purge requests", purge.size());
    auto purged = [&]() -> Result<void> {
      QUOR_TRY_ASSIGN(std::vector<Bytes> channels, purgeableChannels(*this, purge));
      return purgeInWritesOfTheirOwn(*this, channels);
    }();
    if (!purged) return Fail(purged.error().Wrap("purgeMessages"));
  }
  QUOR_TRY_ASSIGN(std::unique_ptr<WriteTx> tx, (*storer)->StartTx());

  // The write commits on every way out; only its outcome may still undo it all.
  auto result = [&]() -> Result<void> {
    quorlog::Logf("debug: StoreEventBucket: keys = '%s'", fieldNames(c).c_str());
    auto stored = (*storer)->Store(*tx);
    if (!stored) return Fail(reportEventError(stored.error(), failed));
    return Ok();
  }();

  // A large batch is freed beside the commit, which the storing task only waits for.
  std::thread release;
  if ((*storer)->large()) {
    release = std::thread([dropped = std::move(*storer)]() mutable {
      pthread_setname_np(pthread_self(), "release");
      dropped.reset();
    });
  }
  auto closed = tx->Close();
  if (release.joinable()) release.join();
  if (!closed) {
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

// The purged messages also leave the row cache and the newest-child cache, so that no
// look-up by hash and no newest message of any category finds them after the purge (the
// write's close forgets them once more, for the reads beside it: purgeInWritesOfTheirOwn):
// every row of the channel the row cache holds and every newest entry of the channel, each
// in one walk of its cache whatever the number of messages purged.
Result<void> ClientBackend::purgeMessagesOneChannel(WriteTx& tx, BytesView channel) {
  quorlog::Logf("debug: purgeMessagesOneChannel: purging from %s", LowerHex(channel).c_str());
  std::lock_guard lock(newestChild_.mu());
  QUOR_TRY(tx.Exec("delete from " + channelTableName(channel, "vmessage")));
  forgetChannelRows(channel);
  newestChild_.unsetAllCategories(channelTableName(channel, "message"), channel);
  return Ok();
}

}  // namespace quor::client_backend
