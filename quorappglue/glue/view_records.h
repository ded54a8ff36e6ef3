#pragma once

// The view records: the JSON forms in which stored rows reach the front end, in RPC
// results and in notifications. Distinct from the store's rows and the event model's
// records of the same names. Each record's members are written in the order listed here
// (ToJSON gives an ordered object); RPC replies sort them again.
//
// Every member is always written: an empty text as "", a missing time as 0, a missing list
// (std::nullopt) as null. Ids are the base32 user form of the id bytes (util::UserStrFromID),
// attachment ids URL-safe base64 (util::Str64FromID). Texts made from stored bytes are
// written as UTF-8, each invalid byte as U+FFFD (by the JSON writer).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::glue::view {

struct Attachment {
  std::string filename;
  std::string id;  // URL-safe base64
};

struct Message {
  std::string id;
  uint64_t creationTime = 0;  // server creation time
  std::string senderAccountId;  // empty for an inbound integration message
  std::string channelId;
  std::string text;
  std::string otherData;  // compact JSON of the body's other members, "" or "null"
  std::optional<std::vector<Attachment>> attachments;
  bool deleted = false;
  std::string deletionAccountId;
  uint64_t deletionTime = 0;
  bool integration = false;
};

struct ChannelMember {
  std::string eventId;
  std::string channelId;
  std::string accountId;
  std::string keyringId;
  std::string authorId;
  std::string state;
  std::string username;
  uint64_t creationTime = 0;  // server creation time
};

struct OrgMember {
  std::string eventId;
  std::string orgId;
  std::string accountId;
  std::string keyringId;
  std::string authorId;
  std::string state;
  std::string username;
  uint64_t creationTime = 0;  // server creation time
};

struct Channel {
  std::string id;
  uint64_t creationTime = 0;  // client creation time
  std::string name;
  std::string purpose;
  std::string orgId;
  std::string founderAccountId;
  std::string founderKeyRingId;
  int64_t unreadCount = 0;  // filled by "CurrentState" only
  Message lastMessage;      // likewise
  std::optional<std::vector<ChannelMember>> members;  // likewise
};

struct Org {
  std::string id;
  uint64_t creationTime = 0;  // client creation time
  std::string founderAccountId;
  std::string founderKeyRingId;
  std::string ownerAccountId;
  std::string name;
  std::optional<std::vector<Channel>> channels;  // filled by "CurrentState" only
};

struct OrgJoinRequest {
  std::string accountId;
  std::string keyringId;
  std::string orgId;
  bool unapproved = true;
  std::string username;
  uint64_t creationTime = 0;  // server creation time
};

struct Peer {
  std::string accountId;
  std::string keyRingId;
  std::string username;
  std::string fingerprint;
};

struct Verification {
  uint64_t creationTime = 0;  // client creation time
  std::string verifierUsername;
  std::string verifierAccountId;
  std::string verifierKeyRingId;
  std::string peerUsername;
  std::string peerAccountId;
  std::string peerKeyringId;
  std::string verificationMethod;
};

struct Profile {
  uint64_t creationTime = 0;  // server creation time
  std::string item;
  std::string content;
  std::string accountId;
};

struct HWM {
  std::string accountId;  // always empty
  std::string orgId;      // always empty
  std::string channelId;
  std::string deviceId;
  std::string messageId;
  uint64_t updateTime = 0;
};

struct IntegrationProfile {
  std::string integrationPubID;
  std::string item;  // always empty
  std::string content;
};

struct ChannelMessage {
  std::string id;
  std::string name;
  std::string purpose;
  std::string orgId;
};

struct MessageDeletion {
  std::string id;
  std::string channelId;
  uint64_t deletionTime = 0;
  std::string deletionAccountId;
};

struct ChannelSessionKey {
  std::string id;
  std::string channelId;
  uint64_t creationTime = 0;  // client creation time
  std::string authorAccountId;
  std::string authorKeyRingId;
  std::string prevChannelSessionKeyId;  // empty for a channel's first key
};

struct ChannelSessionKeyShare {
  std::string id;
  std::string authorKeyRingId;
  std::string recipientKeyRingId;
  uint64_t creationTime = 0;  // client creation time
  std::string content;        // the sealed key in the base32 user form
  std::string authorAccountId;
  std::string recipientAccountId;
};

// One notification: its type and its data (a record or an array of records).
struct Change {
  std::string type;
  nlohmann::ordered_json data;
};

// The data of the "message" notification.
struct MessageNotification {
  std::vector<Message> regularMessages;  // [] when none
  std::optional<std::vector<ChannelMessage>> channelMessages;  // null when none
};

nlohmann::ordered_json ToJSON(const Attachment& r);
nlohmann::ordered_json ToJSON(const Message& r);
nlohmann::ordered_json ToJSON(const ChannelMember& r);
nlohmann::ordered_json ToJSON(const OrgMember& r);
nlohmann::ordered_json ToJSON(const Channel& r);
nlohmann::ordered_json ToJSON(const Org& r);
nlohmann::ordered_json ToJSON(const OrgJoinRequest& r);
nlohmann::ordered_json ToJSON(const Peer& r);
nlohmann::ordered_json ToJSON(const Verification& r);
nlohmann::ordered_json ToJSON(const Profile& r);
nlohmann::ordered_json ToJSON(const HWM& r);
nlohmann::ordered_json ToJSON(const IntegrationProfile& r);
nlohmann::ordered_json ToJSON(const ChannelMessage& r);
nlohmann::ordered_json ToJSON(const MessageDeletion& r);
nlohmann::ordered_json ToJSON(const ChannelSessionKey& r);
nlohmann::ordered_json ToJSON(const ChannelSessionKeyShare& r);
nlohmann::ordered_json ToJSON(const Change& r);
nlohmann::ordered_json ToJSON(const MessageNotification& r);

// A list of records as a JSON array, or null for nullopt.
template <class T>
nlohmann::ordered_json ToJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& r : *list) out.push_back(ToJSON(r));
  return out;
}
template <class T>
nlohmann::ordered_json ToJSON(const std::vector<T>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& r : list) out.push_back(ToJSON(r));
  return out;
}

}  // namespace quor::glue::view
