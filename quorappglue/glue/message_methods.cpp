/*
 * Carries out the message calls of the RPC endpoint on the session's application object. When a
 * Run starts, RunRecord has already decoded the parameters into the record and set ctx.session, so
 * a body only converts id texts, makes one application call and shapes the answer. An error from
 * that call returns through the QUOR_TRY macros before any answer is built.
 */
#include "quorappglue/glue/message_methods.h"

#include "quorappglue/glue/session_registry.h"
#include "quorappglue/glue/view_records.h"

#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

// The answer of both send methods: a message record with only its id and server creation
// time set, written straight from the record.
MethodValue sentMessageRecord(const quorapp::SentMessage& sent) {
  view::Message message;
  // The id leaves as base32 text, the form idFromStr reads back when a later call names this
  // message.
  message.id = strFromId(sent.MessageID);
  message.creationTime = sent.ServerCreationTime;
  return view::WrittenFrom(message);
}

}  // namespace

Result<MethodValue> SendMessageArgs::Run(CallContext& ctx) {
  // Attachment ids travel as the text the front end got from NewAttachment.
  std::vector<apptypes::LabeledAttachmentPubID> attachments;
  attachments.reserve(Attachments.size());
  for (const Attachment& a : Attachments) attachments.push_back({a.ID, a.FileName});
  // Absent OtherData goes as a null pointer, otherwise as a pointer into this record, which
  // RunRecord keeps alive until Run returns. The last argument is the list of accounts to notify,
  // empty here.
  QUOR_TRY_ASSIGN(quorapp::SentMessage sent,
                  App(ctx).SendMessage(idFromStr(OrgID), idFromStr(ChannelID), Text,
                                       OtherData ? &*OtherData : nullptr, attachments, {}));
  return sentMessageRecord(sent);
}

Result<MethodValue> SendMessageWithNotificationArgs::Run(CallContext& ctx) {
  // Here the attachment list is the empty one. A malformed account id is not rejected: idsFromStr
  // still yields one entry for it, perhaps with no bytes.
  QUOR_TRY_ASSIGN(quorapp::SentMessage sent,
                  App(ctx).SendMessage(idFromStr(OrgID), idFromStr(ChannelID), Text,
                                       OtherData ? &*OtherData : nullptr, {},
                                       idsFromStr(PushNotifyAccountIDs)));
  return sentMessageRecord(sent);
}

Result<nlohmann::json> MarkMessagesDeletedArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).MarkMessagesDeleted(idFromStr(OrgID), idFromStr(ChannelID), idsFromStr(Messages)));
  return StateChanged();
}

Result<nlohmann::json> SetChannelReadHWMArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).SetChannelReadHWM(idFromStr(OrgID), idFromStr(ChannelID), idFromStr(MessageID)));
  return StateChanged();
}

Result<nlohmann::json> GetChannelReadHWMArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(std::shared_ptr<client_backend::ChannelHWMRow> row,
                  App(ctx).GetChannelReadHWM(idFromStr(OrgID), idFromStr(ChannelID)));
  // ctx.session needs no null check: the record has a SessionID, so RunRecord would have returned
  // CheckSession's error before calling Run.
  return nlohmann::json(view::ToJSON(ctx.session->Glue().hwmFromRow(*row)));
}

Result<nlohmann::json> GetUnreadCountArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(int count, App(ctx).GetUnreadCount(idFromStr(OrgID), idFromStr(ChannelID)));
  // The int converts to a JSON number, which RunRecord then wraps in a MethodValue.
  return count;
}

void AddMessageMethods(MethodTable& table) {
  table.Add<SendMessageArgs>("SendMessage");
  table.Add<SendMessageWithNotificationArgs>("SendMessageWithNotification");
  table.Add<MarkMessagesDeletedArgs>("MarkMessagesDeleted");
  table.Add<SetChannelReadHWMArgs>("SetChannelReadHWM");
  table.Add<GetChannelReadHWMArgs>("GetChannelReadHWM");
  table.Add<GetUnreadCountArgs>("GetUnreadCount");
}

}  // namespace quor::glue
