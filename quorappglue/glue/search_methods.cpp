/*
 * Answers the search calls by handing their decoded fields to the session's app and packing what
 * comes back as JSON. Starting and polling pass on the JSON text that the search objects write
 * themselves, while the calls that return messages convert each row through messageRecord. The
 * synchronous search drops a row that does not convert; pages and contexts keep a null in its
 * place.
 */
#include "quorappglue/glue/search_methods.h"

#include "quorappglue/glue/session_registry.h"
#include "quorappglue/glue/view_records.h"
#include "quorlib/quorlog/log.h"

#include <nlohmann/json.hpp>

namespace quor::glue {
namespace {

// A message row as a Message record, or nothing (logged) when it does not convert.
std::optional<nlohmann::json> messageRecord(const QuorGlue& glue,
                                            const std::shared_ptr<client_backend::MessageRow>& row) {
  // A null row gives nothing silently; only a failed conversion is logged.
  if (row == nullptr) return std::nullopt;
  Result<view::Message> message = glue.regularMessageFromRow(*row);
  if (!message) {
    quorlog::Logf("regularMessageFromRow failed: %s", message.error().c_str());
    return std::nullopt;
  }
  return nlohmann::json(view::ToJSON(*message));
}

// The rows as an array of Message records, one entry per row: a row that does not convert
// stands as null at its place.
nlohmann::json messageArray(const QuorGlue& glue,
                            const std::vector<std::shared_ptr<client_backend::MessageRow>>& rows) {
  nlohmann::json out = nlohmann::json::array();
  // With three rows of which the second fails, the array is [record, null, record], so an index in
  // it still matches the index in rows.
  for (const auto& row : rows) out.push_back(messageRecord(glue, row).value_or(nullptr));
  return out;
}

}  // namespace

nlohmann::ordered_json SearchResult::ToJSON() const { return {{"type", type}, {"data", data}}; }

nlohmann::ordered_json SearchMessageResultsResponse::ToJSON() const {
  return {{"error", error}, {"messages", messages}};
}

nlohmann::ordered_json SearchMessageContextResponse::ToJSON() const {
  return {{"error", error}, {"before", before}, {"after", after}};
}

Result<nlohmann::json> SearchArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = ctx.session->Glue();
  nlohmann::json out = nlohmann::json::array();
  // A row that does not convert is left out (logged): a result without data would break a
  // front end that reads the message's id.
  for (const auto& row : App(ctx).Search(idFromStr(OrgID), idFromStr(ChannelID), Search)) {
    std::optional<nlohmann::json> message = messageRecord(glue, row);
    // Converting to nlohmann::json sorts the keys, so "data" comes before "type" here despite the
    // order in ToJSON.
    if (message) out.push_back(nlohmann::json(SearchResult{"message", std::move(*message)}.ToJSON()));
  }
  return out;
}

Result<nlohmann::json> StartSearchArgs::Run(CallContext& ctx) {
  search::Overview overview = App(ctx).StartSearch(Id, Url, search::SearchOptions{Options.Users});
  // Json() has to yield valid JSON: the endpoint answers a JSONResult text that is not JSON with
  // status 400.
  return JSONResult(overview.Json());
}

Result<nlohmann::json> PollSearchArgs::Run(CallContext& ctx) {
  return JSONResult(App(ctx).PollSearch(Id).Json());
}

Result<nlohmann::json> DestroySearchArgs::Run(CallContext& ctx) {
  App(ctx).DestroySearch(Id);
  // The reply is an empty object for any Id, as no outcome of DestroySearch is read here.
  return nlohmann::json::object();
}

Result<nlohmann::json> SearchMessageResultsArgs::Run(CallContext& ctx) {
  search::MessageResults results = App(ctx).SearchMessageResults(Id, OrgId, ChannelId, Start, Stop);
  // results.Error goes into the record rather than through Fail, so the call itself succeeds and
  // rows can travel beside an error.
  SearchMessageResultsResponse out{results.Error,
                                   messageArray(ctx.session->Glue(), results.Messages)};
  return nlohmann::json(out.ToJSON());
}

Result<nlohmann::json> SearchMessageContextArgs::Run(CallContext& ctx) {
  search::MessageContext context =
      App(ctx).SearchMessageContext(Id, ChannelId, MessageId, Before, After);
  const QuorGlue& glue = ctx.session->Glue();
  SearchMessageContextResponse out{context.Error, messageArray(glue, context.Before),
                                   messageArray(glue, context.After)};
  return nlohmann::json(out.ToJSON());
}

void AddSearchMethods(MethodTable& table) {
  table.Add<SearchArgs>("Search");
  table.Add<StartSearchArgs>("StartSearch");
  table.Add<PollSearchArgs>("PollSearch");
  table.Add<DestroySearchArgs>("DestroySearch");
  table.Add<SearchMessageResultsArgs>("SearchMessageResults");
  table.Add<SearchMessageContextArgs>("SearchMessageContext");
}

}  // namespace quor::glue
