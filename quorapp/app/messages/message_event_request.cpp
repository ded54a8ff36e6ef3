#include "quorapp/app/messages/message_event_request.h"

#include "quorlib/events/categories.h"
#include "quorlib/quorerr/no_rows.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"

#include <vector>

namespace quor::quorapp {

std::string NoPushNotifications() {
  return util::Base64Std(util::JoinStringToBeSigned(std::vector<Bytes>{}));
}

Result<events::EventBucket> messageEventRequest::Build(client_backend::ClientBackend& store) {
  QUOR_TRY_ASSIGN(auto channel, FindOrgAndChannel(store));
  auto key = store.LatestSessionKeyRow(*channel);
  if (!key) return Fail(key.error().Wrap("LatestSessionKeyRow()"));
  QUOR_TRY_ASSIGN(events::Event event, BuildEvent(store, *channel, (*key)->Id));
  events::EventBucket bucket;
  bucket.push_back(std::move(event));
  return bucket;
}

Result<Bytes> getLatestRetentionPolicyMessageHashID(client_backend::ClientBackend& store,
                                                    BytesView channel_id) {
  auto latest = store.LatestMessageInChannelForCategory(
      channel_id, events::MessageCategoryChannelRetentionPolicy);
  if (!latest) {
    if (quorerr::IsNotFound(latest.error())) return Bytes();
    return Fail(latest.error());
  }
  return (*latest)->Id;
}

}  // namespace quor::quorapp
