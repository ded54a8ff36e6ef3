#pragma once

// The methods that manage sessions and configuration: "Config", "NewSession",
// "EnumerateLocalAccounts", "BuildNumber" and "Close".

#include "quorappglue/glue/method_table.h"

#include <array>
#include <string>

namespace quor::glue {

// "Config": the ten configuration keys. Stores the configuration text, writes every key to
// the configuration registry (a key left out as the empty text) and makes session 0, the
// local-only session, replacing the earlier one. Result: the JSON literal null. Errors:
// those of making the application object ("no QuorLocalDatabaseDir specified" for an empty
// QuorLocalDatabaseDir); session 0 then stays as it was.
struct ConfigArgs {
  std::string QuorServHost;
  std::string QuorServPort;
  std::string QuorLocalDatabaseDir;
  std::string QuorLocalSchemaDir;
  std::string QuorLocalAttachmentDir;
  std::string QuorUseTLS;
  std::string QuorCurrentVersion;
  std::string QuorUpdateCheckIntervalSecs;
  std::string QuorUpdateSignPublicKey;
  std::string QuorReleaseChannel;

  static auto Fields() {
    using S = ConfigArgs;
    return std::array{Field<&S::QuorServHost>("QuorServHost"),
                      Field<&S::QuorServPort>("QuorServPort"),
                      Field<&S::QuorLocalDatabaseDir>("QuorLocalDatabaseDir"),
                      Field<&S::QuorLocalSchemaDir>("QuorLocalSchemaDir"),
                      Field<&S::QuorLocalAttachmentDir>("QuorLocalAttachmentDir"),
                      Field<&S::QuorUseTLS>("QuorUseTLS"),
                      Field<&S::QuorCurrentVersion>("QuorCurrentVersion"),
                      Field<&S::QuorUpdateCheckIntervalSecs>("QuorUpdateCheckIntervalSecs"),
                      Field<&S::QuorUpdateSignPublicKey>("QuorUpdateSignPublicKey"),
                      Field<&S::QuorReleaseChannel>("QuorReleaseChannel")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewSession": no parameters. Result: {"SessionID": <the new number>}, numbers from 1 in
// the order of registration. Errors: those of making the application object ("unexpected
// end of JSON input" before any "Config"); no number is used up.
struct NewSessionArgs {
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "EnumerateLocalAccounts": no parameters. Result: the local accounts that session 0's
// object found when it was made, as [{"username", "serverURI", "id": ""}]; [] for none.
// "Unknown session" before a successful "Config".
struct EnumerateLocalAccountsArgs {
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "BuildNumber": no parameters; the JSON number 42. No session, no other effect; works
// before "Config".
struct BuildNumberArgs {
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "Close": {"SessionID"}. The session check, then the empty JSON string; the session stays
// registered and usable.
struct CloseSessionArgs {
  int64_t SessionID = 0;
  static auto Fields() { return std::array{Field<&CloseSessionArgs::SessionID>("SessionID")}; }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddSessionMethods(MethodTable& table);

}  // namespace quor::glue
