/*
 * Stores the rows that map a method name to its code, and supplies the session check and result
 * helpers those rows and their methods share. Rows are added before serving and then only looked
 * up, which is why the map has no lock.
 */
#include "quorappglue/glue/method_table.h"

#include "quorlib/quorlog/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quor::glue {

void MethodTable::Add(std::string name, MethodFn run,
                      std::vector<std::pair<std::string, std::string>> (*fields)()) {
  // Run pointer and field lister are replaced together, so a name added twice never mixes two
  // records.
  methods_.insert_or_assign(std::move(name), Row{run, fields});
}

MethodFn MethodTable::Find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : it->second.run;
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, row] : methods_) names.push_back(name);
  // The hash map's iteration order is unspecified; sorting makes the list stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>> MethodTable::Fields(std::string_view name) const {
  auto it = methods_.find(name);
  // A row added without a lister holds nullptr here and reports no fields, just like an unknown
  // name.
  if (it == methods_.end() || it->second.fields == nullptr) return {};
  return it->second.fields();
}

Result<Session*> CheckSession(int64_t session_id, const CallContext& ctx) {
  // The text is fixed, so -5 is also reported as 0.
  if (session_id <= 0) return Fail("Invalid session: 0");
  // A context without a registry gives "Unknown session", like an unregistered number.
  Session* session = ctx.sessions != nullptr ? ctx.sessions->Find(session_id) : nullptr;
  if (session == nullptr) return Fail("Unknown session");
  return session;
}

// The literal becomes a JSON string and is not parsed; returning nullptr would give the JSON
// literal instead.
nlohmann::json StateChanged() { return "null"; }

const Error& UnusableResultError() {
  // One shared instance, so that each failure carries the same cause for Is to match.
  static const Error err = Error::New("method result is not JSON");
  return err;
}

Result<nlohmann::json> JSONResult(std::string_view text) {
  std::string message;
  // The decoder takes a NUL byte for the end of its input; in JSON text it is never valid.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Positions count from 1: a NUL at index 3 is reported as byte 4.
    message = Sprintf("syntax error at byte %zu: a NUL byte", nul + 1);
  } else {
    try {
      return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      message = e.what();
    }
  }
  // The text is not logged: results carry passwords and secrets.
  quorlog::Logf("Bad reply: %zu bytes from a method result that is not JSON", text.size());
  return Fail(UnusableResultError().WithText(std::move(message)));
}

}  // namespace quor::glue
