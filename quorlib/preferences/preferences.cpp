#include "quorlib/preferences/preferences.h"

#include "quorlib/quorlog/log.h"
#include "quorlib/types/json_record.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

namespace quor::preferences {
namespace {

// Whether the value under `key` lists `id`.
bool Lists(const std::map<std::string, std::string>& preferences, const char* key, BytesView id) {
  auto it = preferences.find(key);
  if (it == preferences.end() || it->second.empty()) return false;

  nlohmann::json list;
  try {
    list = nlohmann::json::parse(it->second);
  } catch (const nlohmann::json::exception& e) {
    quorlog::Logf("Error unmarshalling muted prefs: %s", types::JSONExceptionText(e).c_str());
    return false;
  }
  if (list.is_null()) return false;
  if (!list.is_array()) {
    quorlog::Logf(
        "Error unmarshalling muted prefs: cannot unmarshal %s into value of type []string",
        std::string(types::JSONKindName(list)).c_str());
    return false;
  }
  for (const auto& entry : list) {
    // A null entry is an empty text; anything else that is not a text spoils the whole list.
    if (!entry.is_string() && !entry.is_null()) {
      quorlog::Logf(
          "Error unmarshalling muted prefs: cannot unmarshal %s into value of type string",
          std::string(types::JSONKindName(entry)).c_str());
      return false;
    }
  }
  // Base32 has no leading "=" and UserStrFromID drops the trailing ones.
  const std::string wanted = util::UserStrFromID(id);
  for (const auto& entry : list) {
    const std::string text = entry.is_string() ? entry.get<std::string>() : std::string();
    if (text == wanted) return true;
  }
  return false;
}

}  // namespace

bool IsMutedByPreferences(const std::map<std::string, std::string>& preferences, BytesView org_id,
                          BytesView channel_id, BytesView account_id) {
  return Lists(preferences, kMutedOrgs, org_id) || Lists(preferences, kMutedChannels, channel_id) ||
         Lists(preferences, kMutedAccounts, account_id);
}

}  // namespace quor::preferences
