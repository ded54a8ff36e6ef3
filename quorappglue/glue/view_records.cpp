#include "quorappglue/glue/view_records.h"

namespace quor::glue::view {

nlohmann::ordered_json ToJSON(const Attachment& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["filename"] = r.filename;
  j["id"] = r.id;
  return j;
}

nlohmann::ordered_json ToJSON(const Message& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["creationTime"] = r.creationTime;
  j["senderAccountId"] = r.senderAccountId;
  j["channelId"] = r.channelId;
  j["text"] = r.text;
  j["otherData"] = r.otherData;
  j["attachments"] = ToJSON(r.attachments);
  j["deleted"] = r.deleted;
  j["deletionAccountId"] = r.deletionAccountId;
  j["deletionTime"] = r.deletionTime;
  j["integration"] = r.integration;
  return j;
}

nlohmann::ordered_json ToJSON(const ChannelMember& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["eventId"] = r.eventId;
  j["channelId"] = r.channelId;
  j["accountId"] = r.accountId;
  j["keyringId"] = r.keyringId;
  j["authorId"] = r.authorId;
  j["state"] = r.state;
  j["username"] = r.username;
  j["creationTime"] = r.creationTime;
  return j;
}

nlohmann::ordered_json ToJSON(const OrgMember& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["eventId"] = r.eventId;
  j["orgId"] = r.orgId;
  j["accountId"] = r.accountId;
  j["keyringId"] = r.keyringId;
  j["authorId"] = r.authorId;
  j["state"] = r.state;
  j["username"] = r.username;
  j["creationTime"] = r.creationTime;
  return j;
}

nlohmann::ordered_json ToJSON(const Channel& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["creationTime"] = r.creationTime;
  j["name"] = r.name;
  j["purpose"] = r.purpose;
  j["orgId"] = r.orgId;
  j["founderAccountId"] = r.founderAccountId;
  j["founderKeyRingId"] = r.founderKeyRingId;
  j["unreadCount"] = r.unreadCount;
  j["lastMessage"] = ToJSON(r.lastMessage);
  j["members"] = ToJSON(r.members);
  return j;
}

nlohmann::ordered_json ToJSON(const Org& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["creationTime"] = r.creationTime;
  j["founderAccountId"] = r.founderAccountId;
  j["founderKeyRingId"] = r.founderKeyRingId;
  j["ownerAccountId"] = r.ownerAccountId;
  j["name"] = r.name;
  j["channels"] = ToJSON(r.channels);
  return j;
}

nlohmann::ordered_json ToJSON(const OrgJoinRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accountId"] = r.accountId;
  j["keyringId"] = r.keyringId;
  j["orgId"] = r.orgId;
  j["unapproved"] = r.unapproved;
  j["username"] = r.username;
  j["creationTime"] = r.creationTime;
  return j;
}

nlohmann::ordered_json ToJSON(const Peer& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accountId"] = r.accountId;
  j["keyRingId"] = r.keyRingId;
  j["username"] = r.username;
  j["fingerprint"] = r.fingerprint;
  return j;
}

nlohmann::ordered_json ToJSON(const Verification& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["creationTime"] = r.creationTime;
  j["verifierUsername"] = r.verifierUsername;
  j["verifierAccountId"] = r.verifierAccountId;
  j["verifierKeyRingId"] = r.verifierKeyRingId;
  j["peerUsername"] = r.peerUsername;
  j["peerAccountId"] = r.peerAccountId;
  j["peerKeyringId"] = r.peerKeyringId;
  j["verificationMethod"] = r.verificationMethod;
  return j;
}

nlohmann::ordered_json ToJSON(const Profile& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["creationTime"] = r.creationTime;
  j["item"] = r.item;
  j["content"] = r.content;
  j["accountId"] = r.accountId;
  return j;
}

nlohmann::ordered_json ToJSON(const HWM& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accountId"] = r.accountId;
  j["orgId"] = r.orgId;
  j["channelId"] = r.channelId;
  j["deviceId"] = r.deviceId;
  j["messageId"] = r.messageId;
  j["updateTime"] = r.updateTime;
  return j;
}

nlohmann::ordered_json ToJSON(const IntegrationProfile& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["integrationPubID"] = r.integrationPubID;
  j["item"] = r.item;
  j["content"] = r.content;
  return j;
}

nlohmann::ordered_json ToJSON(const ChannelMessage& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["purpose"] = r.purpose;
  j["orgId"] = r.orgId;
  return j;
}

nlohmann::ordered_json ToJSON(const MessageDeletion& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["channelId"] = r.channelId;
  j["deletionTime"] = r.deletionTime;
  j["deletionAccountId"] = r.deletionAccountId;
  return j;
}

nlohmann::ordered_json ToJSON(const ChannelSessionKey& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["channelId"] = r.channelId;
  j["creationTime"] = r.creationTime;
  j["authorAccountId"] = r.authorAccountId;
  j["authorKeyRingId"] = r.authorKeyRingId;
  j["prevChannelSessionKeyId"] = r.prevChannelSessionKeyId;
  return j;
}

nlohmann::ordered_json ToJSON(const ChannelSessionKeyShare& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["authorKeyRingId"] = r.authorKeyRingId;
  j["recipientKeyRingId"] = r.recipientKeyRingId;
  j["creationTime"] = r.creationTime;
  j["content"] = r.content;
  j["authorAccountId"] = r.authorAccountId;
  j["recipientAccountId"] = r.recipientAccountId;
  return j;
}

nlohmann::ordered_json ToJSON(const Change& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = r.type;
  j["data"] = r.data;
  return j;
}

nlohmann::ordered_json ToJSON(const MessageNotification& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["regularMessages"] = ToJSON(r.regularMessages);
  j["channelMessages"] = ToJSON(r.channelMessages);
  return j;
}

}  // namespace quor::glue::view
