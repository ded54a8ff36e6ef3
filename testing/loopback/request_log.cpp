/*
 * Turns the violations of the log entries from index seen_ onward into one flat list of texts;
 * taking them moves seen_ to the end, so the next call starts after them.
 */
#include "testing/loopback/request_log.h"

namespace quor::loopback {
namespace {

void Append(const LoggedRequest& e, std::vector<std::string>& out) {
  for (const auto& v : e.violations) out.push_back(e.method + " " + e.target + ": " + v);
}

}  // namespace

std::vector<std::string> RequestLog::Violations() const {
  std::vector<std::string> out;
  for (size_t i = seen_; i < entries_.size(); ++i) Append(entries_[i], out);
  return out;
}

std::vector<std::string> RequestLog::TakeViolations() {
  std::vector<std::string> out = Violations();
  seen_ = entries_.size();
  return out;
}

}  // namespace quor::loopback
