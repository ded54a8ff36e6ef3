/*
 * Turns view records into ordered JSON values for notifications and writes stored ids into
 * replies. Most ToJSON functions hand over to MembersToJSON, which visits the record's members and
 * calls ToJSON again for nested records and lists, so a channel also converts its last message and
 * that message's attachments.
 */
#include "quorappglue/glue/view_records.h"

#include "quorlib/util/idtext.h"

namespace quor::glue::view {

// Encodes straight into the reply without a temporary string. An id takes one line, so the depth
// is unused.
void AppendReplyJSON(std::string& out, IdRef id, int) {
  out.push_back('"');
  util::AppendUserStrFromID(out, id.bytes);
  out.push_back('"');
}

nlohmann::ordered_json ToJSON(const Attachment& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const Message& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const ChannelMember& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const OrgMember& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const Channel& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const Org& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const OrgJoinRequest& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const Peer& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const Verification& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const Profile& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const HWM& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const IntegrationProfile& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const ChannelMessage& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const MessageDeletion& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const ChannelSessionKey& r) { return MembersToJSON(r); }
nlohmann::ordered_json ToJSON(const ChannelSessionKeyShare& r) { return MembersToJSON(r); }

// Change has no Members function, so its object is built by hand; data is already JSON and goes in
// as it is.
nlohmann::ordered_json ToJSON(const Change& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = r.type;
  j["data"] = r.data;
  return j;
}

// The list types choose the overload: the plain vector gives [] when empty, the optional gives
// null when unset.
nlohmann::ordered_json ToJSON(const MessageNotification& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["regularMessages"] = ToJSON(r.regularMessages);
  j["channelMessages"] = ToJSON(r.channelMessages);
  return j;
}

}  // namespace quor::glue::view
