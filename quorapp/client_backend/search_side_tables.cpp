// The search side tables of a channel database, filled when a message row is stored:
// search_attachment (one row per attached file name) and search_mentioned (the messages
// that mention the local account). Failures are logged and never stop the storing, unless
// one ended the write's transaction (WriteTx::Ended): the write then fails.

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/hex_text.h"
#include "quorapp/client_backend/message_body_fields.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

namespace quor::client_backend {

Result<void> ClientBackend::StoreSearchAttachments(WriteTx& tx, const MessageRow& message) {
  auto attachments = GetLabeledAttachmentRows(message);
  if (!attachments || attachments->empty()) return Ok();
  const std::string sql = "insert into " + channelSchemaName(message.Channel) +
                          ".search_attachment (id, filename) values(?, ?)";
  for (const auto& a : *attachments) {
    if (a->FileName == kPreviewFileName) continue;
    if (auto r = tx.Exec(sql, {dbutil::Blob(message.Id), dbutil::Text(a->FileName)}); !r) {
      quorlog::Logf("StoreMore(%s) Exec failed: %s", LowerHex(message.Id).c_str(),
                    r.error().c_str());
      if (tx.Ended()) return Fail(r.error().Wrap("StoreSearchAttachments"));
    }
  }
  return Ok();
}

Result<void> ClientBackend::StoreSearchMentions(WriteTx& tx, const MessageRow& message) {
  auto mentions = GetHighlighted(message);
  if (!mentions) {
    quorlog::Logf("StoreSearchMentions(%s) GetHighlighted failed: %s", LowerHex(message.Id).c_str(),
                  mentions.error().c_str());
    return Ok();
  }
  if (mentions->empty()) return Ok();
  auto me = getLocalAccountId();
  if (!me) {
    quorlog::Logf("StoreMore(%s) getLocalAccountId failed: %s", LowerHex(message.Id).c_str(),
                  me.error().c_str());
    if (tx.Ended()) return Fail(me.error().Wrap("StoreSearchMentions"));
    return Ok();
  }
  const std::string myText = util::UserStrFromID(*me);
  for (const auto& m : *mentions) {
    if (m != myText) continue;
    const std::string sql =
        "insert into " + channelSchemaName(message.Channel) + ".search_mentioned (id) values(?)";
    if (auto r = tx.Exec(sql, {dbutil::Blob(message.Id)}); !r) {
      quorlog::Logf("StoreSearchMentions(%s) Exec failed: %s", LowerHex(message.Id).c_str(),
                    r.error().c_str());
      if (tx.Ended()) return Fail(r.error().Wrap("StoreSearchMentions"));
    }
    return Ok();  // one row per message
  }
  return Ok();
}

}  // namespace quor::client_backend
