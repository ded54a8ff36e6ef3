/*
 * Handles configuration, session creation, the list of local accounts and the build number. The
 * calls that work on sessions first get the registry from the context through Registry and return
 * its error at once when there is none. Configuration is passed to the registry in two forms built
 * in one loop: a JSON text and a list of key and value pairs.
 */
#include "quorappglue/glue/session_methods.h"

#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/session_registry.h"
#include "quorlib/types/build.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::glue {
namespace {

// On success the pointer is never null, so callers use it unchecked.
Result<SessionRegistry*> Registry(const CallContext& ctx) {
  if (ctx.registry == nullptr) return Fail("Unknown session");
  return ctx.registry;
}

}  // namespace

Result<nlohmann::json> ConfigArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(SessionRegistry * registry, Registry(ctx));
  // The configuration text: the ten keys in their order. The values are then taken over
  // by the registry, so that a value is held once beside the text.
  std::string* values[] = {&QuorServHost,
                           &QuorServPort,
                           &QuorLocalDatabaseDir,
                           &QuorLocalSchemaDir,
                           &QuorLocalAttachmentDir,
                           &QuorUseTLS,
                           &QuorCurrentVersion,
                           &QuorUpdateCheckIntervalSecs,
                           &QuorUpdateSignPublicKey,
                           &QuorReleaseChannel};
  // Only a reservation: ten empty values give 2 + 10 * 40 = 402 bytes, and a text that escaping
  // makes longer still fits by reallocating.
  size_t size = 2;
  for (size_t i = 0; i < std::size(kConfigKeys); ++i) size += values[i]->size() + 40;
  std::string text;
  text.reserve(size);
  text.push_back('{');
  std::vector<std::pair<std::string_view, std::string>> taken;
  taken.reserve(std::size(kConfigKeys));
  // Keys and values are paired by index, so a key added or moved in kConfigKeys needs the same
  // change in values.
  for (size_t i = 0; i < std::size(kConfigKeys); ++i) {
    if (i != 0) text.push_back(',');
    AppendJSONString(text, kConfigKeys[i]);
    text.push_back(':');
    AppendJSONString(text, *values[i]);
    // The move comes after the value is written to the text; the other way round, the text would
    // get a moved-from string.
    taken.emplace_back(kConfigKeys[i], std::move(*values[i]));
  }
  text.push_back('}');
  QUOR_TRY(registry->Config(std::move(text), std::move(taken)));
  return nullptr;
}

Result<nlohmann::json> NewSessionArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(SessionRegistry * registry, Registry(ctx));
  QUOR_TRY_ASSIGN(int64_t id, registry->NewSession());
  return nlohmann::json{{"SessionID", id}};
}

Result<nlohmann::json> EnumerateLocalAccountsArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(SessionRegistry * registry, Registry(ctx));
  // Accounts are read through session 0, so the call fails while the registry has no such session.
  Session* session = registry->Find(0);
  if (session == nullptr) return Fail("Unknown session");
  nlohmann::json out = nlohmann::json::array();
  for (const apptypes::AccountIdentifier& id : session->Glue().app().EnumerateLocalAccounts()) {
    out.push_back({{"username", id.Username}, {"serverURI", id.ServerURI}, {"id", ""}});
  }
  return out;
}

// Needs no registry, so it also answers on an endpoint built without one.
Result<nlohmann::json> BuildNumberArgs::Run(CallContext&) { return types::kBuildNumber; }

Result<nlohmann::json> CloseSessionArgs::Run(CallContext&) { return ""; }

void AddSessionMethods(MethodTable& table) {
  table.Add<ConfigArgs>("Config");
  table.Add<NewSessionArgs>("NewSession");
  table.Add<EnumerateLocalAccountsArgs>("EnumerateLocalAccounts");
  table.Add<BuildNumberArgs>("BuildNumber");
  table.Add<CloseSessionArgs>("Close");
}

}  // namespace quor::glue
