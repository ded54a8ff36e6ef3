#pragma once

// Rows of channels and what hangs under them in the account database: member events,
// session keys and their shares, read markers, names and retention policies.

#include "quorapp/client_backend/rows/row_of.h"
#include "quorlib/events/views.h"

#include <memory>
#include <mutex>

namespace quor::symmetric {
class SymmetricKey;
}

namespace quor::client_backend {

// A channel event; Parent is the organisation. The record view events::Channel; the other
// channel state queries are operations of the store (ClientBackend) taking the row.
#define QUOR_CHANNEL_ROW(X)    \
  X(Bytes, Id)                 \
  X(Bytes, Parent)             \
  X(Bytes, Author_keyring)     \
  X(Bytes, Parent_channel)     \
  X(U64, Client_creation_time) \
  X(Bytes, Sig)                \
  X(Bytes, Server_hint)        \
  X(U64, Creation_time)        \
  X(Bytes, Author)
struct ChannelRow : RowOf<ChannelRow>, events::Channel {
  QUOR_ROW_BODY(ChannelRow, "channel", QUOR_CHANNEL_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The member event of `account` in force at t (greatest creation time not after t);
  // "No such event: %x %v" (wrapping ErrNoRows) when there is none.
  events::ViewResult<events::ChannelMemberEvent> ChannelMemberEventAtTime(
      const events::Account& account, uint64_t t) const override;
  // The creator's key ring (Author_keyring).
  events::ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override;
  // The organisation.
  events::ViewResult<events::Org> GetParent() const override;
  // The last-stored member event / session key created at or before t; "Wrong number or
  // rows: %v" (wrapping ErrNoRows) when there is none.
  events::ViewResult<events::ChannelMemberEvent> LastChannelMemberEventAtTime(
      uint64_t t) const override;
  events::ViewResult<events::ChannelSessionKey> SessionKeyAtTime(uint64_t t) const override;
  // The newest member event / session key (greatest rowid); the no-rows error when none.
  events::ViewResult<events::ChannelMemberEvent> LastMemberEvent() const override;
  events::ViewResult<events::ChannelSessionKey> LatestSessionKey() const override;
  // Server time and id of the newest message of `category`; "LastMessageRow failed: %s"
  // around the store's error (which wraps ErrNoRows when the category has none).
  Result<uint64_t> LastMessageCreationTime(events::MessageCategory category) const override;
  Result<Bytes> LastMessageHash(events::MessageCategory category) const override;
  std::optional<Result<NewestMessage>> LastMessage(events::MessageCategory category) const override;
};

// A read marker of the channel Parent. Creation_time is the marker's device time;
// Unread_count is stored as 0. No server hint.
#define QUOR_CHANNEL_HWM_ROW(X) \
  X(Bytes, Id)                  \
  X(Bytes, Parent)              \
  X(Bytes, Device)              \
  X(Bytes, Message)             \
  X(U64, Creation_time)         \
  X(S64, Unread_count)
struct ChannelHWMRow : ParentChildOf<ChannelHWMRow> {
  QUOR_ROW_BODY(ChannelHWMRow, "channel_hwm", QUOR_CHANNEL_HWM_ROW)
};

// A member event of the channel Parent; State is one letter. The table holds exactly
// these sixteen columns in this order ("select *" reads it).
#define QUOR_CHANNEL_MEMBER_EVENT_ROW(X) \
  X(Bytes, Id)                           \
  X(Bytes, Parent)                       \
  X(Bytes, Prev)                         \
  X(Bytes, Author_keyring)               \
  X(Bytes, Account_keyring)              \
  X(Bytes, Last_org_member_event)        \
  X(Bytes, Last_channel_session_key)     \
  X(Text, Last_msg_categories)           \
  X(Bytes, Last_msg_per_category)        \
  X(U64, Client_creation_time)           \
  X(Bytes, State)                        \
  X(Bytes, Sig)                          \
  X(Bytes, Server_hint)                  \
  X(U64, Creation_time)                  \
  X(Bytes, Author)                       \
  X(Bytes, Account)
struct ChannelMemberEventRow : ParentChildOf<ChannelMemberEventRow>, events::ChannelMemberEvent {
  QUOR_ROW_BODY(ChannelMemberEventRow, "channel_member_event", QUOR_CHANNEL_MEMBER_EVENT_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The channel.
  events::ViewResult<events::Channel> GetParent() const override;
  // Creation_time; never an error.
  Result<uint64_t> GetServerCreationTime() const override { return Creation_time; }
  // State as text.
  std::string GetState() const override { return State; }
  // The time under which the at-time cache lists the member event.
  uint64_t GetCreationTime() const { return Creation_time; }
  // True when the state's first letter is "a" (admin) or "m" (member); false for any other
  // letter and for an empty state.
  bool IsActive() const { return !State.empty() && (State[0] == 'a' || State[0] == 'm'); }
};

// A channel-name message (category 2); Parent is its session key. No server hint.
#define QUOR_CHANNEL_NAME_ROW(X) \
  X(Bytes, Id)                   \
  X(Bytes, Parent)               \
  X(Text, Name)                  \
  X(Text, Purpose)               \
  X(U64, Client_creation_time)   \
  X(U64, Creation_time)          \
  X(Bytes, Author_keyring)       \
  X(Bytes, Author)               \
  X(Bytes, Channel)
struct ChannelNameRow : RowOf<ChannelNameRow> {
  QUOR_ROW_BODY(ChannelNameRow, "channel_name", QUOR_CHANNEL_NAME_ROW)
};

// A retention policy; Parent is the session key it hangs under.
#define QUOR_CHANNEL_RETENTION_POLICY_ROW(X) \
  X(Bytes, Id)                               \
  X(Bytes, Parent)                           \
  X(Bytes, Prev)                             \
  X(Bytes, Author_keyring)                   \
  X(U16, Category)                           \
  X(S32, Max_days)                           \
  X(S32, Max_messages)                       \
  X(U64, Client_creation_time)               \
  X(Bytes, Sig)                              \
  X(Bytes, Server_hint)                      \
  X(U64, Creation_time)                      \
  X(Bytes, Author)
struct ChannelRetentionPolicyRow : ParentChildOf<ChannelRetentionPolicyRow>,
                                   events::ChannelRetentionPolicy {
  QUOR_ROW_BODY(ChannelRetentionPolicyRow, "channel_retention_policy_event",
                QUOR_CHANNEL_RETENTION_POLICY_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The channel: the parent of the session key the policy hangs under.
  events::ViewResult<events::Channel> GetParent() const override;
  // Creation_time; never an error.
  Result<uint64_t> GetServerCreationTime() const override { return Creation_time; }
};

// A session key event of the channel Parent.
#define QUOR_CHANNEL_SESSION_KEY_ROW(X) \
  X(Bytes, Id)                          \
  X(Bytes, Parent)                      \
  X(Bytes, Prev)                        \
  X(Bytes, Author_keyring)              \
  X(Bytes, Last_org_member_event)       \
  X(Bytes, Last_channel_member_event)   \
  X(Text, Last_msg_categories)          \
  X(Bytes, Last_msg_per_category)       \
  X(U64, Client_creation_time)          \
  X(Bytes, Key_hash)                    \
  X(Bytes, Integration_public_key)      \
  X(Bytes, Integration_secret)          \
  X(Bytes, Sig)                         \
  X(Bytes, Server_hint)                 \
  X(U64, Creation_time)                 \
  X(Bytes, Author)
struct ChannelSessionKeyRow : ParentChildOf<ChannelSessionKeyRow>, events::ChannelSessionKey {
  QUOR_ROW_BODY(ChannelSessionKeyRow, "channel_session_key", QUOR_CHANNEL_SESSION_KEY_ROW)

  Bytes GetHash() const override { return Id; }
  Bytes GetServerHint() const override { return Server_hint; }
  // The author's key ring (Author_keyring).
  events::ViewResult<events::AccountKeyRing> GetAuthorKeyRing() const override;
  // The channel.
  events::ViewResult<events::Channel> GetParent() const override;
};

// A share of the session key Parent, boxed for the recipient (only shares addressed to the
// local account are stored).
#define QUOR_CHANNEL_SESSION_KEY_SHARE_ROW(X) \
  X(Bytes, Id)                                \
  X(Bytes, Parent)                            \
  X(Bytes, Author_keyring)                    \
  X(Bytes, Recipient_keyring)                 \
  X(U64, Client_creation_time)                \
  X(Bytes, Content)                           \
  X(Bytes, Sig)                               \
  X(Bytes, Server_hint)                       \
  X(U64, Creation_time)                       \
  X(Bytes, Author)                            \
  X(Bytes, Recipient)
struct ChannelSessionKeyShareRow : ParentChildOf<ChannelSessionKeyShareRow> {
  QUOR_ROW_BODY(ChannelSessionKeyShareRow, "channel_session_key_share",
                QUOR_CHANNEL_SESSION_KEY_SHARE_ROW)

  // The session key once opened from Content; no column. Guarded by sessionKeyMu_.
  std::mutex sessionKeyMu_;
  std::shared_ptr<symmetric::SymmetricKey> sessionKey_;
};

}  // namespace quor::client_backend
