// The store's side of message retention: the manager made at open, the retention day, the
// recording of stored policies and the daily pass (retention/retention.h does the work).

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/client_backend_internal.h"
#include "quorapp/client_backend/retention/retention.h"

namespace quor::client_backend {

namespace {

// Drops the cached message rows of `channel`: after a pass, a cached row may be deleted or
// still hold the content that was emptied. The next read finds the stored state.
void ForgetCachedMessages(ClientBackend& store, BytesView channel) {
  auto& cache = BackendInternals(store).rowCache();
  for (const auto& row : cache.Values()) {
    const auto* message = dynamic_cast<const MessageRow*>(row.get());
    if (message != nullptr && message->Channel == channel) {
      cache.Delete(rowCacheKey(*message, message->Id));
    }
  }
  BackendInternals(store).rowCacheChanged();
}

}  // namespace

Result<void> ClientBackend::loadChannelRetention() {
  QUOR_TRY_ASSIGN(auto manager,
                  RetentionManager::loadChannelRetention(*manager_, accountStorageName_));
  manager->setOnPruned([this](BytesView channel) { ForgetCachedMessages(*this, channel); });
  retention_ = std::move(manager);
  return Ok();
}

void ClientBackend::SetDayForRetentionPolicy(uint64_t day) { retention_->SetCurrentDate(day); }

Result<void> ClientBackend::ApplyRetentionPolicy(BytesView channel) {
  return retention_->ApplyRetentionPolicy(channel);
}

Result<void> ClientBackend::SetRetentionPolicy(WriteTx& tx, BytesView channel, uint16_t category,
                                               int32_t maxDays, int32_t maxMessages) {
  return retention_->SetRetentionPolicy(tx, channel, category,
                                        RetentionPolicy{maxDays, maxMessages});
}

}  // namespace quor::client_backend
