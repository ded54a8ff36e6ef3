// Requests the client sends outside its transporter's queues: ping, the device list, the
// rendezvous slots of device provisioning and the web-console link.

#include "quorlib/util/idtext.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/wire.h"

#include <nlohmann/json.hpp>

namespace quor::loopback {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

Reply Ping(Call&) { return StatusReply(200); }

Reply Devices(Call& c) {
  nlohmann::json list = nlohmann::json::array();
  // Deauthorized devices are listed as well and differ by Status, so a client must not take
  // presence in the list as permission.
  for (const DeviceRecord* d : c.s.directory.DevicesOf(c.session->account)) {
    list.push_back({{"DeviceID", util::Base64Std(d->hash)},
                    {"ServerCreationTime", d->created},
                    {"ServerDeletionTime", 0},
                    {"DeviceName", d->name},
                    {"DeviceAuthPubKey", util::Base64Std(d->auth_pub_key)},
                    {"DeauthorizedTime", d->deauthorized},
                    {"ReauthorizedTime", d->reauthorized},
                    {"Platform", d->platform},
                    {"OSRelease", d->os_release},
                    {"NotifyToken", d->notify_token},
                    {"Status", d->authorized ? "authorized" : "deauthorized"}});
  }
  return Reply{200, {{"Content-Type", "application/json"}}, list.dump()};
}

// The slot of a rendezvous path ("rendezvous/<slot>").
std::string Slot(const Request& req) { return req.path.substr(req.path.find('/') + 1); }

Reply PostRendezvous(Call& c) {
  auto type = c.req.First("Content-Type");
  // The comparison is exact, so a type with a parameter such as "; charset=utf-8" is refused.
  if (!type || *type != kFormType) {
    return Violation(c, "rendezvous POST without Content-Type " + std::string(kFormType));
  }
  constexpr std::string_view kField = "data=";
  std::string_view body = c.req.body;
  if (!body.starts_with(kField)) return Violation(c, "rendezvous body does not begin with data=");
  auto payload = FormDecode(body.substr(kField.size()));
  // Encoding the decoded payload again must give the same text. This refuses spellings that decode
  // well but differ from what FormEncode writes.
  if (!payload || FormEncode(*payload) != body.substr(kField.size())) {
    return Violation(c, "rendezvous payload is not form-encoded");
  }
  // A second POST to a slot replaces the first payload; the decoded form is what is stored.
  c.s.rendezvous[Slot(c.req)] = std::move(*payload);
  return StatusReply(200);
}

Reply GetRendezvous(Call& c) {
  auto it = c.s.rendezvous.find(Slot(c.req));
  // A slot nobody has posted to also answers 200, so a client that polls must look at the body.
  // Reading does not empty the slot, and the same payload can be fetched again.
  if (it == c.s.rendezvous.end()) return StatusReply(200);
  return Reply{200, {}, it->second};
}

Reply ConsoleLink(Call& c) {
  // Without this header there is no organisation to link to, so its absence is a Violation, not a
  // link to a general page.
  auto org = c.req.First("Org-Identifier");
  if (!org) return Violation(c, "Org-Identifier missing");
  auto id = DecodeIdentifier(*org);  // Dispatch has checked it names a known organisation
  return Reply{
      200, {}, "https://" + c.s.options.host + "/console/?org=" + util::UserStrFromID(id->hash)};
}

}  // namespace

// Devices reads the session's account and so needs kAccount. The rendezvous handlers use only the
// request and the shared slots, which lets them run with no session at all.
std::vector<Action> DirectActions() {
  return {
      {"GET", "action/ping", Scope::kSession, false, Ping},
      {"GET", "devices", Scope::kAccount, false, Devices},
      {"POST", "rendezvous/*", Scope::kNoSession, false, PostRendezvous},
      {"GET", "rendezvous/*", Scope::kNoSession, false, GetRendezvous},
      {"GET", "console-link", Scope::kAccount, false, ConsoleLink},
  };
}

}  // namespace quor::loopback
