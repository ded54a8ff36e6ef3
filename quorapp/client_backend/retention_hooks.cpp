// The store's side of message retention: the manager made at open, the retention day, the
// recording of stored policies and the daily pass (retention/retention.h does the work).

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/retention/retention.h"

namespace quor::client_backend {

Result<void> ClientBackend::loadChannelRetention() {
  // The messages a pass deletes or empties are forgotten by the caches when its write
  // closes (TxManagerOptions::onChangedRows), as every changed row is.
  QUOR_TRY_ASSIGN(retention_,
                  RetentionManager::loadChannelRetention(*manager_, accountStorageName_));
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
