/*
 * Builds the two SQL statements that a search runs on one channel: the number of hits per day, and
 * the message rows of a range of days. Both put together the same pieces, namely a FROM clause
 * chosen by result kind, the text or file name conditions, and the filters for date, read state
 * and author. Each piece adds its values to one shared argument list and returns SQL naming them
 * by number, so text and list must grow together. The arguments with fixed numbers have to be
 * added first. Values are bound, while the schema name is written into the text as given.
 */
#include "quorapp/search/search_sql.h"

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/search/query_text.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace quor::search {
namespace {

using client_backend::OwnedArg;

// "?N" for the argument about to be appended.
std::string NextPlaceholder(const ArgList& args) { return "?" + std::to_string(args.size() + 1); }

// Appends `arg` and returns its placeholder.
std::string Bind(ArgList& args, OwnedArg arg) {
  // The number is taken before the argument is added, as SQLite counts parameters from 1: with two
  // arguments in the list this returns "?3" and the list then holds three.
  std::string p = NextPlaceholder(args);
  args.Add(std::move(arg));
  return p;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The extensions of a file class, in table order.
std::span<const std::string_view> ExtensionsOf(FileType type) {
  for (const auto& c : fileExtensions()) {
    if (c.type == type) return c.extensions;
  }
  return {};
}

// A date bound in milliseconds.
uint64_t DateMillis(uint64_t seconds) { return std::min(seconds, kMaxDateSeconds) * 1000; }

}  // namespace

// With no usable term nothing is bound and the result is empty, which the caller takes as "no
// match condition". The comparison with fts_message is a full-text match: FTS5 gives each table a
// hidden column of the table's own name and reads "=" on it like MATCH.
std::string searchSqlArgsMessages(ArgList& args, const UrlConfig& config) {
  std::string expression = queryTextForFts(config.text);
  if (expression.empty()) return "";
  return "fts_message = " + Bind(args, OwnedArg::Text(expression));
}

// Every name pattern must match, and so must one of the extensions. Starting from two arguments,
// two patterns and two extensions give LIKE ?3 ESCAPE ?4 AND LIKE ?5 ESCAPE ?6 AND (LIKE ?7 OR
// LIKE ?8).
std::string searchSqlArgsAttachments(ArgList& args, const UrlConfig& config) {
  std::vector<std::string> conditions;
  for (const auto& pattern : queryTextForFilename(config.text)) {
    std::string p = Bind(args, OwnedArg::Text(pattern));
    std::string e = Bind(args, OwnedArg::Text("\\"));
    conditions.push_back("a.filename LIKE " + p + " ESCAPE " + e);
  }
  if (config.fileTypes && !config.fileTypes->empty()) {
    std::vector<std::string> alternatives;
    for (FileType type : *config.fileTypes) {
      for (const auto& extension : ExtensionsOf(type)) {
        alternatives.push_back("a.filename LIKE " +
                               Bind(args, OwnedArg::Text("%." + std::string(extension))));
      }
    }
    // The parentheses are needed because AND binds tighter than OR; without them, a file with the
    // last extension would match whatever its name.
    if (!alternatives.empty()) conditions.push_back("(" + Join(alternatives, " OR ") + ")");
  }
  return Join(conditions, " AND ");
}

// Each condition text starts with its own " AND ", since it is placed directly behind an ON
// expression. A message search without a term still asks for non-empty text, and fullTextMatch
// tells the FROM clause which table to start from.
MessageAttachmentSql messageAttachmentSql(bool messageResults, const UrlConfig& config,
                                          ArgList& args, const std::string& schema) {
  MessageAttachmentSql out;
  if (messageResults) {
    std::string match = searchSqlArgsMessages(args, config);
    out.messageCondition = match.empty() ? " AND f.text != '' " : " AND " + match;
    out.fullTextMatch = !match.empty();
    return out;
  }
  out.attachmentConditions = " AND m.data IS NOT NULL";
  if (std::string c = searchSqlArgsAttachments(args, config); !c.empty()) {
    out.attachmentConditions += " AND " + c;
  }
  out.attachmentJoin =
      "JOIN " + schema + ".search_attachment a ON a.id = m.id" + out.attachmentConditions;
  return out;
}

// Takes two lookups: the channel's marker names a message by hash, and that message supplies the
// time. A failure of either is passed on to the caller.
Result<uint64_t> getHWMTime(client_backend::ClientBackend& store,
                            const client_backend::ChannelRow& channel) {
  QUOR_TRY_ASSIGN(auto marker, store.HWM(channel));
  QUOR_TRY_ASSIGN(auto message, store.FindMessageRowByHash(marker->Message, channel.Id));
  return message->Creation_time;
}

// Returns either an empty string or text starting with " AND ", so it can follow an existing WHERE
// condition unchanged.
std::string searchSqlArgsGeneric(ArgList& args, const FullConfig& config,
                                 const client_backend::ChannelRow& channel) {
  const UrlConfig& url = config.urlConfig;
  std::vector<std::string> conditions;
  // A bound of 0 means no bound. Seconds are capped before they are multiplied, and both ends are
  // inclusive to the millisecond: from 10 to 20 keeps creation times 10000 to 20000.
  if (url.dateFrom != 0) {
    conditions.push_back("creation_time >= " + Bind(args, OwnedArg(DateMillis(url.dateFrom))));
  }
  if (url.dateTo != 0) {
    conditions.push_back("creation_time <= " + Bind(args, OwnedArg(DateMillis(url.dateTo))));
  }
  // With a marker time of 5000, noRead keeps messages from 5001 on and noUnread those up to 5000;
  // if both are set, noRead decides. When the time cannot be found, the search goes on without
  // this filter and only the log tells.
  if (url.noRead || url.noUnread) {
    auto hwm = getHWMTime(*config.backend, channel);
    if (!hwm) {
      quorlog::Logf("no hwm-time for channel %s: %s", util::HexLower(channel.Id).c_str(),
                    hwm.error().c_str());
    } else if (url.noRead) {
      conditions.push_back("creation_time > " + Bind(args, OwnedArg(*hwm)));
    } else {
      conditions.push_back("creation_time <= " + Bind(args, OwnedArg(*hwm)));
    }
  }
  // Authors are alternatives, so they are joined by OR inside parentheses. A user that cannot be
  // parsed is skipped before anything is bound, which leaves the numbering intact.
  std::vector<std::string> authors;
  for (const auto& user : config.options.Users) {
    auto id = util::IDFromUserStr(user);
    if (!id) {
      quorlog::Logf("ignoring IDFromUserStr:%s", id.error().c_str());
      continue;
    }
    authors.push_back("author = " + Bind(args, OwnedArg::Blob(*id)));
  }
  if (!authors.empty()) conditions.push_back("(" + Join(authors, " OR ") + ")");
  if (conditions.empty()) return "";
  return " AND " + Join(conditions, " AND ");
}

// An inner join is enough as a filter: messages without a row in search_mentioned drop out. It
// refers to m, so it has to stand after the message table in the FROM clause.
std::string searchSqlMentions(const std::string& schema, const UrlConfig& config,
                              std::string_view join) {
  if (!config.mentionsOnly) return "";
  return " " + std::string(join) + " " + schema + ".search_mentioned sm ON sm.id = m.id ";
}

// Relies on the aliases m and f of the FROM clause. The list has 17 entries in a fixed order; a
// missing text is returned as an empty string, and the last two entries are constants that fill
// their positions.
std::string rowColumnList() {
  static const char* const kColumns[] = {"m.Id",
                                         "m.Parent",
                                         "m.Prev",
                                         "m.Author_keyring",
                                         "m.Client_creation_time",
                                         "m.Category",
                                         "m.Deleteable_content_hash",
                                         "m.Sig",
                                         "m.Server_hint",
                                         "m.Creation_time",
                                         "m.Deletion_token",
                                         "m.Data",
                                         "m.Author",
                                         "m.Channel",
                                         "ifnull(f.text, '')",
                                         "null",
                                         "0"};
  std::string out;
  for (const char* c : kColumns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

namespace {

// The FROM clause with its joins of both statements. The full-text row is reached by the
// message's rowid, under which the store keeps it. A message statement with a term starts
// from the full-text match; an attachment statement from search_attachment (the planner
// would otherwise walk every full-text row first); both fix their order with CROSS JOIN.
// A message statement without a term starts from message, through the channel's
// creation-time index.
std::string FromClause(const std::string& schema, const UrlConfig& url,
                       const MessageAttachmentSql& kind, bool messageResults) {
  const std::string fts = schema + ".fts_message f";
  // SQLite does not reorder tables around CROSS JOIN, so the left table becomes the outer loop.
  // This branch uses a plain JOIN and leaves the planner free to choose.
  if (messageResults && !kind.fullTextMatch) {
    return "FROM " + schema + ".message m\n" + searchSqlMentions(schema, url) + "\nJOIN " + fts +
           " ON f.rowid = m.rowid " + kind.messageCondition + "\n";
  }
  if (messageResults) {
    return "FROM " + fts + " CROSS JOIN " + schema + ".message m ON f.rowid = m.rowid " +
           kind.messageCondition + "\n" + searchSqlMentions(schema, url, "CROSS JOIN") + "\n";
  }
  return "FROM " + schema + ".search_attachment a CROSS JOIN " + schema +
         ".message m ON a.id = m.id" + kind.attachmentConditions + "\n" +
         searchSqlMentions(schema, url, "CROSS JOIN") + "\nCROSS JOIN " + fts +
         " ON f.rowid = m.rowid\n";
}

}  // namespace

// The text names ?1 and ?2 literally, so these two arguments must be added before any helper binds
// its own. Days are numbered from 1 by integer division: with a day length of D, a creation time
// of 2D + 5 falls on day 3. Days without hits produce no row.
Statement dayCountStatement(const FullConfig& config, const client_backend::ChannelRow& channel,
                            const std::string& schema, bool messageResults) {
  Statement s;
  s.args.Add(OwnedArg(kDayMillis));
  s.args.Add(OwnedArg(kRegularCategory));
  MessageAttachmentSql kind =
      messageAttachmentSql(messageResults, config.urlConfig, s.args, schema);
  std::string filters = searchSqlArgsGeneric(s.args, config, channel);
  std::string channelArg = Bind(s.args, OwnedArg::Blob(channel.Id));
  s.sql = "SELECT m.creation_time / ?1 + 1 AS timestamp, count(*)\n" +
          FromClause(schema, config.urlConfig, kind, messageResults) +
          "WHERE m.category = ?2 AND m.channel = " + channelArg + "\n" + filters +
          "\nGROUP BY timestamp\nORDER BY timestamp;";
  return s;
}

// The range is half open and counts from 0, unlike the day numbers of the count statement: from 2
// to 3 selects creation times from 2D up to but not including 3D, which is day 3 there. Four
// arguments have fixed numbers here, so the helpers start at ?5.
Statement rowStatement(const FullConfig& config, const client_backend::ChannelRow& channel,
                       const std::string& schema, bool messageResults, uint32_t from, uint32_t to) {
  Statement s;
  s.args.Add(OwnedArg(kRegularCategory));
  s.args.Add(OwnedArg(static_cast<int64_t>(from)));
  s.args.Add(OwnedArg(static_cast<int64_t>(to)));
  s.args.Add(OwnedArg(kDayMillis));
  MessageAttachmentSql kind =
      messageAttachmentSql(messageResults, config.urlConfig, s.args, schema);
  std::string filters = searchSqlArgsGeneric(s.args, config, channel);
  std::string channelArg = Bind(s.args, OwnedArg::Blob(channel.Id));
  // Sorting by rowid last settles ties between messages of equal time and parent, so repeated runs
  // over unchanged data return the same order. The channel's number is higher than those of the
  // filters although it stands before them, which is fine because the parameters are numbered.
  s.sql = "SELECT " + rowColumnList() + "\n" +
          FromClause(schema, config.urlConfig, kind, messageResults) +
          "WHERE m.category = ?1 AND m.channel = " + channelArg + "\n" +
          "AND m.creation_time >= ?2 * ?4\n"
          "AND m.creation_time < ?3 * ?4\n" +
          filters + "\nORDER BY m.creation_time, m.parent, m.rowid";
  return s;
}

}  // namespace quor::search
