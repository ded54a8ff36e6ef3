// The record views of the channel rows: channels, member events, session keys and
// retention policies.

#include "quorapp/client_backend/rows/channel_rows.h"

#include "quorapp/client_backend/rows/message_rows.h"
#include "quorapp/client_backend/rows/row_views.h"
#include "quorlib/events/backend.h"

namespace quor::client_backend {

// ---- Channel ----

events::ViewResult<events::ChannelMemberEvent> ChannelRow::ChannelMemberEventAtTime(
    const events::Account& account, uint64_t t) const {
  // Declared outside the return statement so that it outlives the store call, because the hash
  // handed to the store may refer to it.
  Bytes spare;
  return AsView<events::ChannelMemberEvent>(
      StoreOf(internals_).ChannelMemberEventRowAtTime(*this, AccountHashOf(account, spare), t));
}

// Takes the lookup-by-hash route: the id kept in the row's column is passed to the event backend.
// The queries by time or for the newest child pass the whole row to the store instead.
events::ViewResult<events::AccountKeyRing> ChannelRow::GetAuthorKeyRing() const {
  return BackendOf(internals_).FindAccountKeyRingByHash(Author_keyring);
}

events::ViewResult<events::Org> ChannelRow::GetParent() const {
  return BackendOf(internals_).FindOrgByHash(Parent);
}

// Passes no account, so the event found may concern a different member on each call.
// ChannelMemberEventAtTime is the query narrowed to one account.
events::ViewResult<events::ChannelMemberEvent> ChannelRow::LastChannelMemberEventAtTime(
    uint64_t t) const {
  return AsView<events::ChannelMemberEvent>(
      StoreOf(internals_).LastChannelMemberEventRowAtTime(*this, t));
}

events::ViewResult<events::ChannelSessionKey> ChannelRow::SessionKeyAtTime(uint64_t t) const {
  return AsView<events::ChannelSessionKey>(StoreOf(internals_).SessionKeyRowAtTime(*this, t));
}

events::ViewResult<events::ChannelMemberEvent> ChannelRow::LastMemberEvent() const {
  return AsView<events::ChannelMemberEvent>(StoreOf(internals_).LastMemberEventRow(*this));
}

events::ViewResult<events::ChannelSessionKey> ChannelRow::LatestSessionKey() const {
  return AsView<events::ChannelSessionKey>(StoreOf(internals_).LatestSessionKeyRow(*this));
}

// The category is cast to 16 bits to match the Category column of the message row. On failure the
// macro returns early, so row is dereferenced only after a successful lookup.
Result<uint64_t> ChannelRow::LastMessageCreationTime(events::MessageCategory category) const {
  QUOR_TRY_ASSIGN_WRAP(std::shared_ptr<MessageRow> row, "LastMessageRow",
                       StoreOf(internals_).LastMessageRow(*this, static_cast<uint16_t>(category)));
  return row->Creation_time;
}

Result<Bytes> ChannelRow::LastMessageHash(events::MessageCategory category) const {
  QUOR_TRY_ASSIGN_WRAP(std::shared_ptr<MessageRow> row, "LastMessageRow",
                       StoreOf(internals_).LastMessageRow(*this, static_cast<uint16_t>(category)));
  return row->Id;
}

// Id and time are read from the same row, so they belong to one message. Calling LastMessageHash
// and LastMessageCreationTime in turn makes two lookups, which can land on different messages if
// one is stored in between. The optional returned here is always engaged: a failed lookup is an
// error inside it, not an empty optional, so callers must test both levels.
std::optional<Result<events::Channel::NewestMessage>> ChannelRow::LastMessage(
    events::MessageCategory category) const {
  auto row = StoreOf(internals_).LastMessageRow(*this, static_cast<uint16_t>(category));
  if (!row) return Fail(row.error().Wrap("LastMessageRow"));
  return NewestMessage{(*row)->Id, (*row)->Creation_time};
}

// ---- Channel member events, session keys, retention policies ----

events::ViewResult<events::Channel> ChannelMemberEventRow::GetParent() const {
  return BackendOf(internals_).FindChannelByHash(Parent);
}

events::ViewResult<events::AccountKeyRing> ChannelSessionKeyRow::GetAuthorKeyRing() const {
  return BackendOf(internals_).FindAccountKeyRingByHash(Author_keyring);
}

events::ViewResult<events::Channel> ChannelSessionKeyRow::GetParent() const {
  return BackendOf(internals_).FindChannelByHash(Parent);
}

// Takes two steps, from policy to session key and from session key to channel, because Parent
// holds a session key id and not a channel id. A policy whose session key can't be found yields
// that lookup's error, even if the channel itself is stored.
events::ViewResult<events::Channel> ChannelRetentionPolicyRow::GetParent() const {
  QUOR_TRY_ASSIGN(std::shared_ptr<events::ChannelSessionKey> key,
                  BackendOf(internals_).FindChannelSessionKeyByHash(Parent));
  return key->GetParent();
}

}  // namespace quor::client_backend
