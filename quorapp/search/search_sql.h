#pragma once

// The pieces of the two statements that a channel's SQL result manager runs (day counts and
// rows), each built from the search's configuration and the argument list it is handed.
//
// Every value is bound: a piece that adds an argument numbers its placeholder with the
// count of arguments already in the list plus one, then appends the argument, so that the
// numbers follow the list. The only text written into a statement is the channel's schema
// name (ClientBackend::GetMessageSchema: the account storage name and the lower-case hex of
// the channel id).
//
// Columns named without a table ("creation_time", "author") belong to message: none of the
// joined tables has them.

#include "quorapp/client_backend/row_args.h"
#include "quorapp/search/full_config.h"
#include "quorlib/quorerr/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::client_backend {
struct ChannelRow;
class ClientBackend;
}  // namespace quor::client_backend

namespace quor::search {

using client_backend::ArgList;

// Milliseconds of a day; the day of a message is creation_time / kDayMillis + 1.
inline constexpr uint64_t kDayMillis = 86400000;
// The category of regular messages.
inline constexpr int kRegularCategory = 1;
// The greatest date in seconds whose milliseconds fit a signed 64-bit number; later dates
// count as this one, so that a far bound stays a far bound.
inline constexpr uint64_t kMaxDateSeconds = 9223372036854775ULL;

// What messageAttachmentSql gives.
struct MessageAttachmentSql {
  // Message-text kind: " AND f.text != '' " for a query text without terms, else " AND "
  // and the full-text match; attachment kind: empty.
  std::string messageCondition;
  // Attachment kind: " AND m.data IS NOT NULL", then " AND " and the file-name conditions
  // when there are any; message-text kind: empty. A deleted message keeps its
  // search_attachment rows, but its data is gone: it is no attachment result.
  std::string attachmentConditions;
  // Attachment kind: "JOIN <schema>.search_attachment a ON a.id = m.id" followed by the
  // conditions, the join as a statement that starts from message writes it; message-text
  // kind: empty.
  std::string attachmentJoin;
  // True when the message condition is a full-text match.
  bool fullTextMatch = false;
};

// The message condition and attachment join of one result kind (`messageResults`: message
// text, else attachments), adding their arguments to `args`.
MessageAttachmentSql messageAttachmentSql(bool messageResults, const UrlConfig& config,
                                          ArgList& args, const std::string& schema);

// "fts_message = ?N" with queryTextForFts of the query text, or empty when the text gives
// no full-text term.
std::string searchSqlArgsMessages(ArgList& args, const UrlConfig& config);

// The file-name conditions: "a.filename LIKE ?N ESCAPE ?M" per term (the pattern, then a
// backslash), then one bracketed OR of "a.filename LIKE ?N" (argument "%.<extension>") over
// the extensions of the chosen file classes; joined with " AND ", empty when there are
// none.
std::string searchSqlArgsAttachments(ArgList& args, const UrlConfig& config);

// The filter conditions, in order: date_from, date_to (seconds, capped at kMaxDateSeconds,
// times 1000), after or at-or-before the read marker's time (getHWMTime; left out with a
// log line when it fails), and the bracketed OR of the decodable authors of
// `config.options.Users` (others logged as "ignoring IDFromUserStr:<error>"). Joined with
// " AND " and preceded by " AND " when there is at least one; else empty. Reads the store
// for the read marker only; call it with no read of the store open.
std::string searchSqlArgsGeneric(ArgList& args, const FullConfig& config,
                                 const client_backend::ChannelRow& channel);

// " JOIN <schema>.search_mentioned sm ON sm.id = m.id " when only mentions are searched,
// else empty. `join` replaces "JOIN" for a statement that fixes its join order.
std::string searchSqlMentions(const std::string& schema, const UrlConfig& config,
                              std::string_view join = "JOIN");

// The creation time of the message that the channel's newest read marker names: the
// marker's or the message lookup's error.
Result<uint64_t> getHWMTime(client_backend::ClientBackend& store,
                            const client_backend::ChannelRow& channel);

// One statement and its arguments.
struct Statement {
  std::string sql;
  ArgList args;
};

// The day-count statement of one result kind in one channel: one row (day, count) per day
// with results, in ascending day order. Arguments: ?1 = kDayMillis, ?2 = the category,
// then the pieces in the order message condition and attachment join, filters, mentions,
// and last the channel id (m.channel = ?K), which lets the channel's creation-time index
// serve when no term leads. A statement with a full-text term starts from the match, an
// attachment statement from search_attachment, and either fixes that order (CROSS JOIN);
// a message statement without a term starts from the channel's creation-time index.
Statement dayCountStatement(const FullConfig& config, const client_backend::ChannelRow& channel,
                            const std::string& schema, bool messageResults);

// The row statement of one result kind for the days (from, to]: the 17 message-row columns
// (text from the full-text table, no deletion), in creation order (creation_time, then
// parent, then storage order). Arguments: ?1 = the category, ?2 = from, ?3 = to, ?4 =
// kDayMillis, then the pieces as for the day count, and last the channel id.
Statement rowStatement(const FullConfig& config, const client_backend::ChannelRow& channel,
                       const std::string& schema, bool messageResults, uint32_t from, uint32_t to);

// The column list of the row statement.
std::string rowColumnList();

}  // namespace quor::search
