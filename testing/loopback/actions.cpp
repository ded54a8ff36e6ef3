/*
 * Routes a parsed request to the handler of its action and enforces the rules shared by all
 * actions first. Dispatch finds the row by path and method, then checks headers, body, build and
 * session in a fixed order, and finally runs the row with a Call that carries the server state,
 * the held lock and the log entry. A breach of protocol goes through Violation, which also records
 * it in that entry, whereas Refusal builds an error reply without recording anything.
 */
#include "testing/loopback/actions.h"

#include "quorlib/util/idtext.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/org_actions.h"
#include "testing/loopback/wire.h"

#include <algorithm>

namespace quor::loopback {
namespace {

// Built on first use and never destroyed, so it stays valid during static destruction. Row order
// counts, as Dispatch takes the first row that fits both path and method.
const std::vector<Action>& Table() {
  static const std::vector<Action>* table = [] {
    auto* t = new std::vector<Action>();
    // Elements of an initializer list are const; taking `rows` by value gives a copy whose rows
    // can be moved out.
    for (auto rows : {SessionActions(), IntakeActions(), PollActions(), DirectActions(),
                       UpdateActions(), CreationActions(), OrgActions(), FileActions(),
                       DeviceCreationActions(), IdentityActions(), LdapActions()}) {
      for (auto& row : rows) t->push_back(std::move(row));
    }
    return t;
  }();
  return *table;
}

bool SegmentsMatch(std::string_view pattern, std::string_view path) {
  for (;;) {
    size_t p = pattern.find('/');
    size_t q = path.find('/');
    std::string_view ps = pattern.substr(0, p);
    std::string_view qs = path.substr(0, q);
    if (ps == "*" ? qs.empty() : ps != qs) return false;
    if (p == std::string_view::npos || q == std::string_view::npos) {
      return p == std::string_view::npos && q == std::string_view::npos;
    }
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
}

// Headers a request must not repeat.
constexpr std::string_view kSingleHeaders[] = {
    "Session-Token",
    "Build-Identifier",
    "Account-Identifier",
    "Device-Identifier",
    "Org-Identifier",
    "Channel-Identifier",
    "Delta",
    "Ack-Token",
    "Server-Hints",
    "Content-Type",
};

// Checks an Org- or Channel-Identifier header against the journal; what is wrong, or empty.
std::string CheckIdentifier(ServerState& s, std::string_view header, std::string_view value,
                            std::string_view kind, std::string_view noun) {
  auto id = DecodeIdentifier(value);
  if (!id) return std::string(header) + " is not standard base64 of a hash id and hint";
  const JournalEntry* e = s.journal.Find(id->hash);
  // An entry of another kind counts as unknown, so a channel's hash sent as Org-Identifier is
  // reported as naming no known organisation.
  if (e == nullptr || e->kind != kind) {
    return std::string(header) + " names no known " + std::string(noun);
  }
  if (e->event.Header.Auxiliary.ServerHint != id->hint) {
    return std::string(header) + " carries another hint than the server's";
  }
  return {};
}

}  // namespace

Reply Violation(Call& c, std::string what) {
  c.log.violations.push_back(what);
  std::string text = "test server: " + what;
  return Reply{400, {{"Error-Message", text}}, text};
}

Reply Refusal(int status, std::string message) {
  return Reply{status, {{"Error-Message", message}}, message};
}

Reply Dispatch(ServerState& s, std::unique_lock<std::mutex>& lock, const Request& req,
               LoggedRequest& log) {
  Call c{s, lock, req, log, nullptr};
  ParsedQuery query = ParseQuery(req.raw_query);
  // Logged before the fault is examined, so the entry shows the parsed pairs of a refused request
  // too.
  log.query = query.pairs;
  if (!query.fault.empty()) return Violation(c, query.fault);

  const Action* action = nullptr;
  bool path_known = false;
  for (const Action& a : Table()) {
    if (!SegmentsMatch(a.path, req.path)) continue;
    // Remembers a match under another method, which turns the final 404 into a 405.
    path_known = true;
    if (a.method == req.method) {
      action = &a;
      break;
    }
  }
  if (action == nullptr) return StatusReply(path_known ? 405 : 404);

  const bool is_action = req.path.starts_with("action/");
  if (is_action) {
    for (std::string_view h : {"Content-Type", "Expect", "Accept"}) {
      if (!req.Values(h).empty()) return Violation(c, std::string(h) + " sent on an action");
    }
  }
  if (!req.body.empty() && (req.method == "GET" || req.path == "action/account/notify-ack")) {
    return Violation(c, "a body on " + req.method + " " + req.path);
  }
  // Runs before the single values are read below, so First cannot hide a second, differing value.
  for (std::string_view h : kSingleHeaders) {
    if (req.Values(h).size() > 1) return Violation(c, std::string(h) + " sent more than once");
  }
  if (action->build_identifier) {
    auto build = req.First("Build-Identifier");
    if (!build) return Violation(c, "Build-Identifier missing");
    if (*build != kBuildIdentifier) {
      return Violation(c, "Build-Identifier " + std::string(*build) + " is not " +
                              std::string(kBuildIdentifier));
    }
  }

  auto token_text = req.First("Session-Token");
  if (action->scope == Scope::kNoSession) {
    if (token_text) return Violation(c, "Session-Token sent on " + req.path);
  } else {
    if (!token_text) return Violation(c, "Session-Token missing");
    if (token_text->empty()) return Violation(c, "Session-Token empty");
    auto token = DecodeCanonicalBase64(*token_text);
    if (!token) return Violation(c, "Session-Token is not standard base64");
    c.session = s.sessions.FindLive(*token);
    // A session that is no longer live is a plain 409 and not a violation: a client may run into
    // it without breaking the protocol.
    if (c.session == nullptr) return Reply{409, {}, "invalid session"};
    // Filled in before the authentication check, so that even a request refused there is logged
    // with its account and device.
    log.account = c.session->account;
    log.device = c.session->device;
    if (action->scope == Scope::kAccount && !c.session->authenticated) {
      return Violation(c, "account action on a session no device has authenticated");
    }
  }

  // Both identifiers are optional, but one that is sent must be right, whatever the action's
  // scope.
  if (auto org = req.First("Org-Identifier")) {
    std::string fault = CheckIdentifier(s, "Org-Identifier", *org, "EventPartOrg", "organisation");
    if (!fault.empty()) return Violation(c, fault);
  }
  if (auto channel = req.First("Channel-Identifier")) {
    std::string fault =
        CheckIdentifier(s, "Channel-Identifier", *channel, "EventPartChannel", "channel");
    if (!fault.empty()) return Violation(c, fault);
  }
  // Handlers can rely on the checks above: c.session is null only for kNoSession actions, and for
  // kAccount it is authenticated.
  return action->run(c);
}

}  // namespace quor::loopback
