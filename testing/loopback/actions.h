#pragma once

// The actions of the loopback server: a table of rows, each a method, a path below
// "quor/api/1.0/" and what the request needs (no session, a live session, an authenticated
// one), with the function that serves it. The checks every request gets are written once,
// in Dispatch; each action's file adds its rows. Internal to the server.

#include "quorlib/events/bucket.h"
#include "testing/loopback/exchange.h"
#include "testing/loopback/request_log.h"
#include "testing/loopback/server_state.h"
#include "testing/loopback/sessions.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::loopback {

// One call of an action, made with the state's lock held (`lock` owns it; an action that
// waits releases it through `lock`).
struct Call {
  ServerState& s;
  std::unique_lock<std::mutex>& lock;
  const Request& req;
  LoggedRequest& log;
  Session* session = nullptr;  // the live session, for actions that need one
};

enum class Scope {
  kNoSession,  // Session-Token must be absent
  kSession,    // a live session
  kAccount,    // a live session a device has authenticated
};

struct Action {
  std::string method;
  std::string path;  // below "quor/api/1.0/"; a "*" segment matches one id segment
  Scope scope = Scope::kSession;
  bool build_identifier = false;  // Build-Identifier must be sent
  std::function<Reply(Call&)> run;
};

// The rows of each area.
std::vector<Action> SessionActions();  // session_actions.cpp
std::vector<Action> IntakeActions();   // intake.cpp
std::vector<Action> PollActions();     // poll.cpp
std::vector<Action> DirectActions();   // direct_actions.cpp
std::vector<Action> UpdateActions();   // update_actions.cpp
std::vector<Action> CreationActions();  // creation_actions.cpp
std::vector<Action> FileActions();     // file_actions.cpp
std::vector<Action> DeviceCreationActions();  // device_creation_actions.cpp
std::vector<Action> IdentityActions();  // identity_actions.cpp
std::vector<Action> LdapActions();  // ldap_actions.cpp

// Serves one request below "quor/api/1.0/" (the state locked through `lock`): the query's
// form, the action's row (404 for an unknown path, 405 for another method), the header
// rules, the session, the identifier headers, then the action. Fills the log entry's
// query, account, device and violations.
Reply Dispatch(ServerState& s, std::unique_lock<std::mutex>& lock, const Request& req,
               LoggedRequest& log);

// A violation: logged in the call's entry, answered 400 "test server: <what>".
Reply Violation(Call& c, std::string what);
// Registers attachment `id` of the organisation `org` (an accepted organisation event) for
// upload by `account`: `length` bytes whose SHA-256 is `digest` (file_actions.cpp).
// Errors: "RegisterAttachment: unknown organisation", "RegisterAttachment: already
// registered".
Result<void> RegisterFile(ServerState& s, BytesView account, BytesView org, BytesView id,
                          int64_t length, BytesView digest);
// create-account's checks and creation over the call's body (creation_actions.cpp): the
// e-mail rule only when `email_rule` (with `email_code`, the code sent, or null); the
// created account's session, and the reply of the new events.
Reply CreateNewAccount(Call& c, bool email_rule, const std::string* email_code);

// A new device of `account` (device_creation_actions.cpp): ReadDeviceFromDevice reads the
// body as one serialized device event with the hints of what it refers to in Server-Hints
// (what is wrong otherwise); AcceptNewDevice stamps, verifies, stores and registers it,
// authenticates the call's session as it and replies its serialized copy.
std::optional<std::string> ReadDeviceFromDevice(Call& c, const AccountRecord& account,
                                                events::EventBucket& out);
Reply AcceptNewDevice(Call& c, AccountRecord& account, events::Event& ev);

// A refusal a real server could give: `status` with `message` as Error-Message.
Reply Refusal(int status, std::string message);

}  // namespace quor::loopback
