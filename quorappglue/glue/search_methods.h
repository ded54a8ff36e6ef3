#pragma once

// The search methods: the synchronous text search of one channel, and the asynchronous
// search (start, poll, result pages, context, destroy). After the session check the
// asynchronous ones never fail: a failure of the search travels in the result's "error".

#include "quorappglue/glue/method_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::glue {

// One entry of the synchronous search's answer: "type" (always "message") and "data", the
// message's record.
struct SearchResult {
  std::string type;
  nlohmann::json data;

  nlohmann::ordered_json ToJSON() const;
};

// A page of an asynchronous search: the manager's error text (empty on success) and the
// message records, one per row (null for a row that does not convert).
struct SearchMessageResultsResponse {
  std::string error;
  nlohmann::json messages;

  nlohmann::ordered_json ToJSON() const;
};

// The messages around one hit, oldest first in both lists; rows as in the page above.
struct SearchMessageContextResponse {
  std::string error;
  nlohmann::json before;
  nlohmann::json after;

  nlohmann::ordered_json ToJSON() const;
};

// The options of an asynchronous search: the account ids (base32 user form) of the authors
// it is limited to.
struct SearchOptions {
  std::vector<std::string> Users;

  static constexpr std::string_view kTypeName = "SearchOptions";
  static auto Fields() { return std::array{Field<&SearchOptions::Users>("Users")}; }
};

// "Search"
struct SearchArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string Search;

  static auto Fields() {
    using S = SearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Search>("Search")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "StartSearch"
struct StartSearchArgs {
  int64_t SessionID = 0;
  std::string Id;
  std::string Url;
  SearchOptions Options;

  static auto Fields() {
    using S = StartSearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id"),
                      Field<&S::Url>("Url"),
                      Field<&S::Options>("Options")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "PollSearch"
struct PollSearchArgs {
  int64_t SessionID = 0;
  std::string Id;

  static auto Fields() {
    using S = PollSearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "DestroySearch"
struct DestroySearchArgs {
  int64_t SessionID = 0;
  std::string Id;

  static auto Fields() {
    using S = DestroySearchArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SearchMessageResults"
struct SearchMessageResultsArgs {
  int64_t SessionID = 0;
  std::string Id;
  std::string OrgId;
  std::string ChannelId;
  uint32_t Start = 0;
  uint32_t Stop = 0;

  static auto Fields() {
    using S = SearchMessageResultsArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id"),
                      Field<&S::OrgId>("OrgId"),
                      Field<&S::ChannelId>("ChannelId"),
                      Field<&S::Start>("Start"),
                      Field<&S::Stop>("Stop")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SearchMessageContext"
struct SearchMessageContextArgs {
  int64_t SessionID = 0;
  std::string Id;
  std::string ChannelId;
  std::string MessageId;
  int64_t Before = 0;
  int64_t After = 0;

  static auto Fields() {
    using S = SearchMessageContextArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Id>("Id"),
                      Field<&S::ChannelId>("ChannelId"),
                      Field<&S::MessageId>("MessageId"),
                      Field<&S::Before>("Before"),
                      Field<&S::After>("After")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddSearchMethods(MethodTable& table);

}  // namespace quor::glue
