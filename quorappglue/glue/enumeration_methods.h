#pragma once

// The twelve list methods and "CurrentState": each lists what the open account's store
// holds, converts every row into its view record and answers the JSON array of them (the
// State record for "CurrentState").

#include "quorappglue/glue/method_table.h"
#include "quorappglue/glue/view_records.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor::glue {

// The answer of "CurrentState": every organisation with its channels ("orgs" null for
// none), then every known key ring as a peer and last the own account ("peers").
struct State {
  std::optional<std::vector<view::Org>> orgs;
  std::vector<view::Peer> peers;
};
nlohmann::ordered_json ToJSON(const State& state);
template <class F>
void Members(const State& r, F&& f) {
  f("orgs", r.orgs);
  f("peers", r.peers);
}

// Rewrites the one key of an "EnumerateMessages" filter that its "type" pages by ("before"
// for "paging-before-id" and "paging-from-id", "after" for "paging-after-id") from an id
// text into the id's raw bytes (lenient base32: a text that does not decode gives the bytes
// before the fault, possibly none). Every other key, and every other type, stays as given.
void RewriteMessageFilters(std::map<std::string, std::string>& filters);

// "EnumerateOrgs"
struct EnumerateOrgsArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = EnumerateOrgsArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateOrgMembers"
struct EnumerateOrgMembersArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = EnumerateOrgMembersArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateOrgMemberHistory"
struct EnumerateOrgMemberHistoryArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = EnumerateOrgMemberHistoryArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateOrgJoinRequests"
struct OrgJoinRequestsArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = OrgJoinRequestsArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateChannels"
struct EnumerateChannelsArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = EnumerateChannelsArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateChannelMembers"
struct EnumerateChannelMembersArgs {
  int64_t SessionID = 0;
  std::string ChannelID;

  static auto Fields() {
    using S = EnumerateChannelMembersArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateChannelMemberHistory"
struct EnumerateChannelMemberHistoryArgs {
  int64_t SessionID = 0;
  std::string ChannelID;

  static auto Fields() {
    using S = EnumerateChannelMemberHistoryArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateMessages"
struct EnumerateMessagesArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::map<std::string, std::string> Filters;

  static auto Fields() {
    using S = EnumerateMessagesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Filters>("Filters")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumeratePeerAccounts"
struct EnumeratePeerAccountsArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = EnumeratePeerAccountsArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumeratePeerVerifications"
struct PeerVerificationsArgs {
  int64_t SessionID = 0;
  std::string PeerAccountID;

  static auto Fields() {
    using S = PeerVerificationsArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::PeerAccountID>("PeerAccountID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateProfiles"
struct EnumerateProfilesArgs {
  int64_t SessionID = 0;
  std::string Item;

  static auto Fields() {
    using S = EnumerateProfilesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Item>("Item")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "EnumerateIntegrationProfiles"
struct EnumerateIntegrationProfilesArgs {
  int64_t SessionID = 0;

  static auto Fields() {
    using S = EnumerateIntegrationProfilesArgs;
    return std::array{Field<&S::SessionID>("SessionID")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "CurrentState"
struct CurrentStateArgs {
  int64_t SessionID = 0;
  int64_t Stage = 0;

  static auto Fields() {
    using S = CurrentStateArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Stage>("Stage")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddEnumerationMethods(MethodTable& table);

}  // namespace quor::glue
