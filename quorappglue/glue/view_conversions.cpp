// The conversions of stored rows into view records (QuorGlue).

#include "quorapp/client_backend/message_body_fields.h"
#include "quorapp/serializer/serializer.h"
#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

using namespace client_backend;

// The text form of ids in the records that own their data. Attachment ids are the exception:
// ReadBody writes them with Str64FromID.
std::string Id(BytesView id) { return util::UserStrFromID(id); }

// "otherData" and "attachments" of a message (Message or StoredMessage) from its stored
// body, read once.
template <class M>
Result<void> ReadBody(const MessageRow& row, M& out) {
  // Must come before the check below, which takes substr(1) and front() and so needs at least one
  // byte.
  if (row.Data.empty()) return Ok();  // "otherData" "", no attachments
  // The usual body, as our serializer writes it, is already in the form "otherData" takes:
  // written as it stands without being parsed, unless it may hold attachments.
  if (const std::string_view json = std::string_view(row.Data).substr(1);
      static_cast<uint8_t>(row.Data.front()) == serializer::kJSONVersion &&
      IsPlainCompactObject(json, "Attachments")) {
    // The text without its version byte: a version byte followed by {"a":1} gives {"a":1}. It
    // points into row.Data, not into a copy.
    out.otherData = json;
    return Ok();
  }
  // A body that cannot be read fails the whole conversion, unlike an attachment list whose JSON is
  // bad.
  QUOR_TRY_ASSIGN(auto body, serializer::NewFromData(row.Data));
  // Only a JSON body has members; any other leaves the map absent: "null".
  const nlohmann::json* members = body->Members();
  if (members == nullptr || !members->is_object()) {
    out.otherData = "null";
    return Ok();
  }
  auto it = members->find("Attachments");
  if (it == members->end()) {
    // Reached by JSON that the shortcut above did not accept, for instance because it is not
    // compact; it is written anew from the parsed members.
    out.otherData = WriteJSON(*members, false);
    return Ok();
  }
  // A value that is not a string, or is empty, counts as no attachments, yet the member is still
  // erased below.
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
    // The list is standard base64 of a JSON array of labelled attachment rows; its base64
    // failing fails the conversion, its JSON failing only loses the attachments not read.
    if (Result<Bytes> list = util::FromBase64Std(it->get_ref<const std::string&>()); !list) {
      // The decoded bytes are not used further: decoding here only settles whether the conversion
      // fails, and ReadLabeledAttachmentRows starts from the body again.
      return Fail(list.error().Wrap("base64.StdEncoding.DecodeString"));
    }
    // An entry that does not read is logged and left out; the others are shown.
    std::vector<std::shared_ptr<LabeledAttachmentRow>> rows;
    if (Result<void> read = ReadLabeledAttachmentRows(*body, rows); !read) {
      quorlog::Logf("error: decoding the labeled attachments of message %s failed: %s",
                    util::HexLower(row.Id).c_str(), read.error().c_str());
    }
    std::vector<view::Attachment> list;
    for (const auto& entry : rows) {
      if (entry->Attachment.Id.empty()) {
        quorlog::Logf("warning: message %s lists attachment %s without an id: left out",
                      util::HexLower(row.Id).c_str(), quorlog::CutValue(entry->FileName).c_str());
        continue;
      }
      list.push_back({entry->FileName, util::Str64FromID(entry->Attachment.Id)});
    }
    // Set only when an entry is left. Of two entries with one lacking an id, one is shown; if both
    // lack it, the field keeps its default.
    if (!list.empty()) out.attachments = std::move(list);
  }
  // "otherData" holds the members without the attachment list.
  nlohmann::json rest = *members;
  // Erased from a copy, as `members` points to the body's own constant data.
  // {"Attachments":"","x":1} leaves {"x":1}.
  rest.erase("Attachments");
  out.otherData = WriteJSON(rest, false);
  return Ok();
}

}  // namespace

Result<view::Channel> QuorGlue::channelFromRow(const ChannelRow& row) const {
  // Name and purpose are not taken from the channel row but looked up by its id, so a failed
  // lookup fails the conversion.
  QUOR_TRY_ASSIGN(auto name, app_->GetChannelName(row.Id));
  view::Channel c;
  c.id = Id(row.Id);
  c.creationTime = row.Client_creation_time;
  c.name = name->Name;
  c.purpose = name->Purpose;
  c.orgId = Id(row.Parent);
  c.founderAccountId = Id(row.Author);
  c.founderKeyRingId = Id(row.Author_keyring);
  return c;
}

Result<view::ChannelMember> QuorGlue::channelMemberFromRow(const ChannelMemberEventRow& row) const {
  QUOR_TRY_ASSIGN(auto account, app_->GetAccountFromID(row.Account));
  // Filled by position, and many of the fields are id texts: two swapped arguments would still
  // compile, so the order must follow the record's declaration. The same holds for the other
  // records built this way below. The email is that of the member account, not of the author.
  return view::ChannelMember{Id(row.Id),     Id(row.Parent), Id(row.Account),
                             Id(row.Account_keyring), Id(row.Author), row.State,
                             account->Email, row.Creation_time};
}

// Takes the same steps as channelMemberFromRow, on organisation rows.
Result<view::OrgMember> QuorGlue::orgMemberFromRow(const OrgMemberEventRow& row) const {
  QUOR_TRY_ASSIGN(auto account, app_->GetAccountFromID(row.Account));
  return view::OrgMember{Id(row.Id),     Id(row.Parent), Id(row.Account),
                         Id(row.Account_keyring), Id(row.Author), row.State,
                         account->Email, row.Creation_time};
}

// Needs no lookup and so cannot fail, hence the plain return type. The founder is the row's
// author; the owner is a field of its own.
view::Org QuorGlue::orgFromRow(const OrgRow& row) const {
  view::Org o;
  o.id = Id(row.Id);
  o.creationTime = row.Client_creation_time;
  o.founderAccountId = Id(row.Author);
  o.founderKeyRingId = Id(row.Author_keyring);
  o.ownerAccountId = Id(row.Owner);
  o.name = row.Name;
  return o;
}

Result<view::OrgJoinRequest> QuorGlue::ojrFromRow(const OrgJoinRequestRow& row,
                                                  bool check_approval) const {
  QUOR_TRY_ASSIGN(auto account, app_->GetAccountFromID(row.Author));
  bool unapproved = true;
  if (check_approval) {
    // Reads the organisation's whole member history for this one request, so converting many
    // requests with the check repeats the read for each.
    QUOR_TRY_ASSIGN(auto history, app_->EnumerateOrgMemberHistory(row.Parent));
    for (const auto& event : history) {
      // The event's State is not looked at: the first event for the requester's account settles
      // it, whatever it records.
      if (event->Account == row.Author) {
        unapproved = false;
        break;
      }
    }
  }
  return view::OrgJoinRequest{Id(row.Author), Id(row.Author_keyring), Id(row.Parent),
                              unapproved,     account->Email,         row.Creation_time};
}

Result<view::Peer> QuorGlue::peerFromRow(const AccountKeyRingRow& row) const {
  QUOR_TRY_ASSIGN(auto account, app_->GetAccountFromID(row.Parent));
  // The key ring row's parent is the account. The ring's own id fills two fields, the second and
  // the last.
  return view::Peer{Id(account->Id), Id(row.Id), account->Email, Id(row.Id)};
}

Result<view::Verification> QuorGlue::verificationFromRow(
    const PeerKeyRingVerificationRow& row) const {
  // Both accounts are looked up for their emails; if either lookup fails, there is no record.
  QUOR_TRY_ASSIGN(auto verifier, app_->GetAccountFromID(row.Author_account));
  QUOR_TRY_ASSIGN(auto peer, app_->GetAccountFromID(row.Verified_account));
  return view::Verification{row.Client_creation_time, verifier->Email, Id(verifier->Id),
                            Id(row.Author_keyring),   peer->Email,     Id(peer->Id),
                            Id(row.Verified_keyring), row.Method};
}

view::Profile QuorGlue::profileFromRow(const ProfileRow& row) const {
  return view::Profile{row.Creation_time, row.Item, row.Content, Id(row.Author)};
}

view::HWM QuorGlue::hwmFromRow(const ChannelHWMRow& row) const {
  // The first two fields stay empty here; the row supplies ids and the time only.
  return view::HWM{"", "", Id(row.Parent), Id(row.Device), Id(row.Message), row.Creation_time};
}

view::IntegrationProfile QuorGlue::integrationProfileFromRow(
    const IntegrationProfileRow& row) const {
  // The second field stays empty here, as the row's id and content are all that is used.
  return view::IntegrationProfile{Id(row.Id), "", row.Content};
}

namespace {

// The message record of a row, ids made by `id` (a text, or a view of the bytes).
template <class M, class IdOf>
Result<M> MessageFromRow(const MessageRow& row, IdOf&& id) {
  M m;
  // Comes first because it is the one step that can fail; the rest only copies from the row.
  QUOR_TRY(ReadBody(row, m));
  m.id = id(row.Id);
  m.creationTime = row.Creation_time;
  m.integration = row.IsInboundIntegrationMessage();
  // For an inbound integration message the sender stays at its default, so readers must check
  // `integration` first.
  if (!m.integration) m.senderAccountId = id(row.Author);
  m.channelId = id(row.Channel);
  m.text = row.Text;
  m.deleted = row.IsDeleted();
  // Copied whether or not the message is deleted; `deleted` is what tells.
  m.deletionAccountId = id(row.Deletion_account);
  m.deletionTime = row.Deletion_time;
  return m;
}

}  // namespace

Result<view::Message> QuorGlue::regularMessageFromRow(const MessageRow& row) const {
  // Id returns owned strings, so these ids do not depend on the row.
  return MessageFromRow<view::Message>(row, Id);
}

Result<view::StoredMessage> QuorGlue::storedMessageFromRow(const MessageRow& row) const {
  // Wraps the id's bytes without making text, which is why these ids refer to the row's memory.
  return MessageFromRow<view::StoredMessage>(row, [](BytesView id) { return view::IdRef{id}; });
}

// The opposite of channelFromRow: name and purpose are those of the given row, and the channel is
// looked up for its id and parent. The record thus shows this row's name, whatever GetChannelName
// would return.
Result<view::ChannelMessage> QuorGlue::channelMessageFromRow(const ChannelNameRow& row) const {
  QUOR_TRY_ASSIGN(auto channel, app_->GetChannel(row.Channel));
  return view::ChannelMessage{Id(channel->Id), row.Name, row.Purpose, Id(channel->Parent)};
}

view::MessageDeletion QuorGlue::messageDeletionFromRow(const MessageDeletionRow& row) const {
  return view::MessageDeletion{Id(row.Id), Id(row.Channel), row.Deletion_time,
                               Id(row.Deletion_account)};
}

view::ChannelSessionKey QuorGlue::channelSessionKeyFromRow(const ChannelSessionKeyRow& row) const {
  return view::ChannelSessionKey{Id(row.Id),     Id(row.Parent),         row.Client_creation_time,
                                 Id(row.Author), Id(row.Author_keyring), Id(row.Prev)};
}

view::ChannelSessionKeyShare QuorGlue::channelSessionKeyShareFromRow(
    const ChannelSessionKeyShareRow& row) const {
  // The order differs from ChannelSessionKey: both key rings come before the accounts. Content
  // goes through Id too, so it takes the same text form as the ids.
  return view::ChannelSessionKeyShare{Id(row.Id),
                                      Id(row.Author_keyring),
                                      Id(row.Recipient_keyring),
                                      row.Client_creation_time,
                                      Id(row.Content),
                                      Id(row.Author),
                                      Id(row.Recipient)};
}

}  // namespace quor::glue
