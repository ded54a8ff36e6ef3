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

#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/method_value.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// An id written in the base32 user form, from its bytes where they are stored.
struct IdRef {
  std::string_view bytes;
};

// A text either held by the record or viewing bytes that outlive it.
class TextRef {
 public:
  TextRef& operator=(std::string_view view) {
    owned_.reset();
    view_ = view;
    return *this;
  }
  TextRef& operator=(const char* text) { return *this = std::string_view(text); }
  TextRef& operator=(std::string&& text) {
    owned_ = std::move(text);
    return *this;
  }
  std::string_view view() const { return owned_ ? std::string_view(*owned_) : view_; }

 private:
  std::optional<std::string> owned_;
  std::string_view view_;
};

// The Message of a stored row, viewing the row's bytes instead of copying them: written in
// a reply exactly as the Message of the same row. It must not outlive the row.
struct StoredMessage {
  IdRef id;
  uint64_t creationTime = 0;
  IdRef senderAccountId;
  IdRef channelId;
  std::string_view text;
  TextRef otherData;
  std::optional<std::vector<Attachment>> attachments;
  bool deleted = false;
  IdRef deletionAccountId;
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

// The members of each record: `f(key, value)` once per member, in the record's order.
// Values are texts, integers, booleans, records and (optional) lists of records.
template <class F>
void Members(const Attachment& r, F&& f) {
  f("filename", r.filename);
  f("id", r.id);
}
// Message and StoredMessage have the same members.
template <class M, class F>
  requires std::is_same_v<M, Message> || std::is_same_v<M, StoredMessage>
void Members(const M& r, F&& f) {
  f("id", r.id);
  f("creationTime", r.creationTime);
  f("senderAccountId", r.senderAccountId);
  f("channelId", r.channelId);
  f("text", r.text);
  f("otherData", r.otherData);
  f("attachments", r.attachments);
  f("deleted", r.deleted);
  f("deletionAccountId", r.deletionAccountId);
  f("deletionTime", r.deletionTime);
  f("integration", r.integration);
}
template <class F>
void Members(const ChannelMember& r, F&& f) {
  f("eventId", r.eventId);
  f("channelId", r.channelId);
  f("accountId", r.accountId);
  f("keyringId", r.keyringId);
  f("authorId", r.authorId);
  f("state", r.state);
  f("username", r.username);
  f("creationTime", r.creationTime);
}
template <class F>
void Members(const OrgMember& r, F&& f) {
  f("eventId", r.eventId);
  f("orgId", r.orgId);
  f("accountId", r.accountId);
  f("keyringId", r.keyringId);
  f("authorId", r.authorId);
  f("state", r.state);
  f("username", r.username);
  f("creationTime", r.creationTime);
}
template <class F>
void Members(const Channel& r, F&& f) {
  f("id", r.id);
  f("creationTime", r.creationTime);
  f("name", r.name);
  f("purpose", r.purpose);
  f("orgId", r.orgId);
  f("founderAccountId", r.founderAccountId);
  f("founderKeyRingId", r.founderKeyRingId);
  f("unreadCount", r.unreadCount);
  f("lastMessage", r.lastMessage);
  f("members", r.members);
}
template <class F>
void Members(const Org& r, F&& f) {
  f("id", r.id);
  f("creationTime", r.creationTime);
  f("founderAccountId", r.founderAccountId);
  f("founderKeyRingId", r.founderKeyRingId);
  f("ownerAccountId", r.ownerAccountId);
  f("name", r.name);
  f("channels", r.channels);
}
template <class F>
void Members(const OrgJoinRequest& r, F&& f) {
  f("accountId", r.accountId);
  f("keyringId", r.keyringId);
  f("orgId", r.orgId);
  f("unapproved", r.unapproved);
  f("username", r.username);
  f("creationTime", r.creationTime);
}
template <class F>
void Members(const Peer& r, F&& f) {
  f("accountId", r.accountId);
  f("keyRingId", r.keyRingId);
  f("username", r.username);
  f("fingerprint", r.fingerprint);
}
template <class F>
void Members(const Verification& r, F&& f) {
  f("creationTime", r.creationTime);
  f("verifierUsername", r.verifierUsername);
  f("verifierAccountId", r.verifierAccountId);
  f("verifierKeyRingId", r.verifierKeyRingId);
  f("peerUsername", r.peerUsername);
  f("peerAccountId", r.peerAccountId);
  f("peerKeyringId", r.peerKeyringId);
  f("verificationMethod", r.verificationMethod);
}
template <class F>
void Members(const Profile& r, F&& f) {
  f("creationTime", r.creationTime);
  f("item", r.item);
  f("content", r.content);
  f("accountId", r.accountId);
}
template <class F>
void Members(const HWM& r, F&& f) {
  f("accountId", r.accountId);
  f("orgId", r.orgId);
  f("channelId", r.channelId);
  f("deviceId", r.deviceId);
  f("messageId", r.messageId);
  f("updateTime", r.updateTime);
}
template <class F>
void Members(const IntegrationProfile& r, F&& f) {
  f("integrationPubID", r.integrationPubID);
  f("item", r.item);
  f("content", r.content);
}
template <class F>
void Members(const ChannelMessage& r, F&& f) {
  f("id", r.id);
  f("name", r.name);
  f("purpose", r.purpose);
  f("orgId", r.orgId);
}
template <class F>
void Members(const MessageDeletion& r, F&& f) {
  f("id", r.id);
  f("channelId", r.channelId);
  f("deletionTime", r.deletionTime);
  f("deletionAccountId", r.deletionAccountId);
}
template <class F>
void Members(const ChannelSessionKey& r, F&& f) {
  f("id", r.id);
  f("channelId", r.channelId);
  f("creationTime", r.creationTime);
  f("authorAccountId", r.authorAccountId);
  f("authorKeyRingId", r.authorKeyRingId);
  f("prevChannelSessionKeyId", r.prevChannelSessionKeyId);
}
template <class F>
void Members(const ChannelSessionKeyShare& r, F&& f) {
  f("id", r.id);
  f("authorKeyRingId", r.authorKeyRingId);
  f("recipientKeyRingId", r.recipientKeyRingId);
  f("creationTime", r.creationTime);
  f("content", r.content);
  f("authorAccountId", r.authorAccountId);
  f("recipientAccountId", r.recipientAccountId);
}

// The records that have a Members function.
template <class R>
concept Record = requires(const R& r) { Members(r, [](std::string_view, const auto&) {}); };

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

// The record's members as an ordered JSON object (what each ToJSON of a record gives).
template <Record R>
nlohmann::ordered_json MembersToJSON(const R& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Members(r, [&](std::string_view key, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, std::string> || std::is_arithmetic_v<V>) {
      j[std::string(key)] = value;
    } else {
      j[std::string(key)] = ToJSON(value);
    }
  });
  return j;
}

// Appends a record (or a list of records, null for nullopt) as an RPC reply writes it,
// straight from the record: exactly the text of
// AppendJSON(out, nlohmann::json(ToJSON(value)), /*indent=*/true, depth), members in byte
// order of their keys, integers through double precision.
template <Record R>
void AppendReplyJSON(std::string& out, const R& r, int depth);
// Writes an array of records element by element, as AppendReplyJSON writes a list: [] when
// none was added.
class ReplyArrayWriter {
 public:
  ReplyArrayWriter(std::string& out, int depth) : out_(out), depth_(depth) {}
  template <class T>
  void Add(const T& element) {
    out_.push_back(count_++ == 0 ? '[' : ',');
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_ + 1) * 2, ' ');
    AppendReplyJSON(out_, element, depth_ + 1);
  }
  void End() {
    if (count_ == 0) {
      out_ += "[]";
      return;
    }
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
    out_.push_back(']');
  }

 private:
  std::string& out_;
  const int depth_;
  size_t count_ = 0;
};

template <class T>
void AppendReplyJSON(std::string& out, const std::vector<T>& list, int depth) {
  ReplyArrayWriter array(out, depth);
  for (const T& element : list) array.Add(element);
  array.End();
}
template <class T>
void AppendReplyJSON(std::string& out, const std::optional<std::vector<T>>& list, int depth) {
  if (!list) {
    out += "null";
    return;
  }
  AppendReplyJSON(out, *list, depth);
}
inline void AppendReplyJSON(std::string& out, const std::string& text, int) {
  AppendJSONString(out, text);
}
inline void AppendReplyJSON(std::string& out, std::string_view text, int) {
  AppendJSONString(out, text);
}
inline void AppendReplyJSON(std::string& out, const TextRef& text, int) {
  AppendJSONString(out, text.view());
}
// The base32 alphabet needs no escape.
void AppendReplyJSON(std::string& out, IdRef id, int);
inline void AppendReplyJSON(std::string& out, bool value, int) { out += value ? "true" : "false"; }
inline void AppendReplyJSON(std::string& out, uint64_t value, int) {
  AppendJSONNumber(out, static_cast<double>(value));
}
inline void AppendReplyJSON(std::string& out, int64_t value, int) {
  AppendJSONNumber(out, static_cast<double>(value));
}

namespace detail {

// One member of a record as the reply writer visits it.
struct MemberRef {
  std::string_view key;
  void (*write)(std::string& out, const void* value, int depth);
  const void* value;
};
inline constexpr size_t kMaxMembers = 16;

template <class V>
void WriteMember(std::string& out, const void* value, int depth) {
  AppendReplyJSON(out, *static_cast<const V*>(value), depth);
}

// The members of a record, in the record's order; `count` of them.
template <Record R>
size_t CollectMembers(const R& r, std::array<MemberRef, kMaxMembers>& refs) {
  size_t count = 0;
  Members(r, [&](std::string_view key, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    refs[count++] = MemberRef{key, &WriteMember<V>, &value};
  });
  return count;
}

// How a record type's members are written in a reply: their positions in byte order of
// the keys, each with its key as written (quoted, escaped, followed by ": "). The same for
// every record of the type, so worked out once.
struct ReplyLayout {
  size_t count = 0;
  std::array<size_t, kMaxMembers> order{};
  std::array<std::string, kMaxMembers> key_text;
  // For a record at the usual depths: all that goes before each member's value (the comma,
  // the line end, the indentation and the key), appended at once.
  static constexpr int kLeadDepths = 8;
  std::array<std::array<std::string, kMaxMembers>, kLeadDepths> lead;
};

template <Record R>
const ReplyLayout& LayoutOf() {
  static const ReplyLayout layout = [] {
    std::array<MemberRef, kMaxMembers> refs;
    ReplyLayout l;
    l.count = CollectMembers(R{}, refs);
    for (size_t i = 0; i < l.count; ++i) l.order[i] = i;
    std::sort(l.order.begin(), l.order.begin() + static_cast<std::ptrdiff_t>(l.count),
              [&](size_t a, size_t b) { return refs[a].key < refs[b].key; });
    for (size_t i = 0; i < l.count; ++i) {
      AppendJSONString(l.key_text[i], refs[l.order[i]].key);
      l.key_text[i] += ": ";
    }
    for (int depth = 0; depth < ReplyLayout::kLeadDepths; ++depth) {
      for (size_t i = 0; i < l.count; ++i) {
        std::string& lead = l.lead[static_cast<size_t>(depth)][i];
        if (i != 0) lead.push_back(',');
        lead.push_back('\n');
        lead.append(static_cast<size_t>(depth + 1) * 2, ' ');
        lead += l.key_text[i];
      }
    }
    return l;
  }();
  return layout;
}

}  // namespace detail

template <Record R>
void AppendReplyJSON(std::string& out, const R& r, int depth) {
  std::array<detail::MemberRef, detail::kMaxMembers> refs;
  detail::CollectMembers(r, refs);
  const detail::ReplyLayout& layout = detail::LayoutOf<R>();
  out.push_back('{');
  const bool usual_depth = depth >= 0 && depth < detail::ReplyLayout::kLeadDepths;
  for (size_t i = 0; i < layout.count; ++i) {
    if (usual_depth) {
      out += layout.lead[static_cast<size_t>(depth)][i];
    } else {
      if (i != 0) out.push_back(',');
      out.push_back('\n');
      out.append(static_cast<size_t>(depth + 1) * 2, ' ');
      out += layout.key_text[i];
    }
    const detail::MemberRef& m = refs[layout.order[i]];
    m.write(out, m.value, depth + 1);
  }
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out.push_back('}');
}

// A method's result written straight from `value`'s records, without a JSON value in
// between.
template <class Value>
MethodValue WrittenFrom(const Value& value) {
  WrittenResult result;
  AppendReplyJSON(result.text, value, kResultDepth);
  return result;
}

}  // namespace quor::glue::view
