// NewAutoAddToChannelsPref: the signed text of the organisation preference
// "auto-add-to-channels", made on the caller's task; nothing is sent or stored.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/auto_add_text.h"
#include "quorlib/events/auto_add_to_channel.h"

namespace quor::quorapp {

Result<Bytes> quorAppImpl::NewAutoAddToChannelsPref(const Bytes& org_id,
                                                    const std::vector<Bytes>& channel_ids) {
  QUOR_TRY_ASSIGN(auto store, backendFor("NewAutoAddToChannelsPref"));
  QUOR_TRY_ASSIGN(auto ring, store->MyKeyRingRow());
  auto part = std::make_shared<events::EventPartAutoAddToChannel>();
  part->ChannelHashIDs = channel_ids;
  events::Event event(std::move(part));
  event.Header.ParentHash = org_id;
  event.Header.AuthorHash = ring->Id;
  QUOR_TRY(event.Finalize(store.get()));
  // The event never passes the server: its server time is the time its author made it.
  event.Header.Auxiliary.ServerCreationTime = event.Header.ClientCreationTime;
  const std::string text = PaddedBase32(event.Serialize());
  return Bytes(text.begin(), text.end());
}

}  // namespace quor::quorapp
