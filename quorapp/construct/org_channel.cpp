// Organisation, organisation member, channel and channel member events.

#include "quorapp/construct/construct.h"
#include "quorapp/construct/finalize.h"
#include "quorlib/events/channel.h"
#include "quorlib/events/channel_member_event.h"
#include "quorlib/events/org.h"
#include "quorlib/events/org_member_event.h"

namespace quor::construct {

// An organisation event sets none of the header's parent, previous or author hashes, unlike the
// other events built here; its name is the only input.
Result<events::Event> OrgEvent(events::Backend& backend, std::string_view org_name) {
  auto part = std::make_shared<events::EventPartOrg>();
  part->OrgName = std::string(org_name);
  return Finalized(events::Event(std::move(part)), backend);
}

Result<events::Event> OrgMemberEventEvent(events::Backend& backend, BytesView parent_hash,
                                          BytesView prev_hash, BytesView member_key_ring_hash,
                                          char state) {
  auto part = std::make_shared<events::EventPartOrgMemberEvent>();
  part->AccountKeyRingHash = Bytes(member_key_ring_hash);
  // Bytes(1, state) is the count-and-fill form, so 'x' becomes the one-byte string "x". Swapping
  // the two arguments would still compile and give a string as long as the code of the character.
  part->State = Bytes(1, state);
  events::Event ev(std::move(part));
  // The header has to be complete before the call below, because Finalized takes the event by move
  // and ev is not usable afterwards.
  ev.Header.ParentHash = Bytes(parent_hash);
  ev.Header.PrevHash = Bytes(prev_hash);
  return Finalized(std::move(ev), backend);
}

// parent_hash goes into the header and parent_channel_hash into the part. Both are plain byte
// views, so the compiler accepts them swapped.
Result<events::Event> ChannelEvent(events::Backend& backend, BytesView author_hash,
                                   BytesView parent_hash, BytesView parent_channel_hash) {
  auto part = std::make_shared<events::EventPartChannel>();
  part->ParentChannelHash = Bytes(parent_channel_hash);
  events::Event ev(std::move(part));
  ev.Header.ParentHash = Bytes(parent_hash);
  ev.Header.AuthorHash = Bytes(author_hash);
  return Finalized(std::move(ev), backend);
}

// The argument order differs from OrgMemberEventEvent: the author comes first, and prev_hash
// follows state instead of preceding the member's key ring hash.
Result<events::Event> ChannelMemberEvent(events::Backend& backend, BytesView author_hash,
                                         BytesView member_key_ring_hash,
                                         BytesView last_org_member_event, BytesView parent_hash,
                                         char state, BytesView prev_hash,
                                         BytesView last_channel_session_key) {
  auto part = std::make_shared<events::EventPartChannelMemberEvent>();
  part->AccountKeyRingHash = Bytes(member_key_ring_hash);
  part->LastOrgMemberEvent = Bytes(last_org_member_event);
  part->LastChannelSessionKey = Bytes(last_channel_session_key);
  part->State = Bytes(1, state);
  events::Event ev(std::move(part));
  ev.Header.ParentHash = Bytes(parent_hash);
  ev.Header.PrevHash = Bytes(prev_hash);
  ev.Header.AuthorHash = Bytes(author_hash);
  return Finalized(std::move(ev), backend);
}

}  // namespace quor::construct
