// The update check: a non-account action whose reply the test scripts.

#include "testing/loopback/actions.h"

#include <set>

namespace quor::loopback {
namespace {

Reply UpdateCheck(Call& c) {
  // Dispatch has checked the query's form and order, the absent session and body.
  static const std::set<std::string, std::less<>> kKeys = {"arch", "channel", "os", "version"};
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, value] : c.log.query) {
    if (!kKeys.contains(key)) return Violation(c, "update-check query key " + key);
    if (!seen.insert(key).second) return Violation(c, "update-check query key " + key + " repeated");
  }
  if (seen.size() != kKeys.size()) return Violation(c, "update-check query lacks a key");
  return c.s.update_check;
}

}  // namespace

std::vector<Action> UpdateActions() {
  return {{"GET", "action/update-check", Scope::kNoSession, false, UpdateCheck}};
}

}  // namespace quor::loopback
