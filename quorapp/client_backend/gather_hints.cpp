// The store's server hints of event buckets: the gathering of hints/bucket_hints.h over
// this store's lookups.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/hints/bucket_hints.h"

namespace quor::client_backend {

Result<void> ClientBackend::GatherBucketHints(std::span<const events::Event> bucket,
                                              quorhints::ServerHints& hints) {
  return client_backend::GatherBucketHints(*this, bucket, hints);
}

Result<void> ClientBackend::GatherHints(const events::Event& event, quorhints::ServerHints& hints) {
  return client_backend::GatherHints(*this, event, hints);
}

}  // namespace quor::client_backend
