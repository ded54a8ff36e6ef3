// The long poll: poll-notification hands a device the events it may see and has not yet
// acknowledged, holding the request while there are none; notify-ack marks a reply's
// events delivered.

#include "quorlib/events/container/container.h"
#include "quorlib/events/message.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"
#include "testing/loopback/actions.h"
#include "testing/loopback/identity_actions.h"
#include "testing/loopback/org_actions.h"
#include "testing/loopback/visibility.h"

#include <algorithm>
#include <chrono>

namespace quor::loopback {
namespace {

// The events visible to the session's account and not yet delivered to its device.
std::vector<size_t> Pending(ServerState& s, const Session& session, DeviceRecord& device) {
  const AccountVisibility& visible = s.visible.For(s.journal, session.account);
  // visible_delivered is a position in visible.indices, not a journal index, so it holds only for
  // the epoch it was counted in. On a new epoch the scan restarts at 0, and Delivered still
  // filters out what the device has.
  if (device.visible_epoch != visible.epoch) {
    device.visible_epoch = visible.epoch;
    device.visible_delivered = 0;
  }
  // Events are never taken back from a device: the delivered front need not be looked at
  // again.
  size_t& from = device.visible_delivered;
  while (from < visible.indices.size() && device.Delivered(visible.indices[from])) ++from;
  std::vector<size_t> out;
  // Deliveries can leave gaps behind the front. With indices {4, 7, 9} and 4 and 9 delivered, the
  // front stops at position 1 and the result is {7}.
  for (size_t i = from; i < visible.indices.size(); ++i) {
    if (!device.Delivered(visible.indices[i])) out.push_back(visible.indices[i]);
  }
  return out;
}

// What is wrong with a store-event-error value, or empty: lower-case hex of the canonical
// array [index in decimal, kind name, hash, server hint, message].
std::string CheckStoreEventError(std::string_view value) {
  for (char ch : value) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
      return "store-event-error is not lower-case hex";
    }
  }
  auto bytes = util::FromHex(value);
  if (!bytes) return "store-event-error is not hex";
  auto parts = util::SplitStringToBeSigned(*bytes);
  // Encoding the parts again must give the same bytes, which refuses input that can be split but
  // is not in canonical form.
  if (!parts || util::JoinStringToBeSigned(*parts) != *bytes) {
    return "store-event-error is not a canonical array";
  }
  if (parts->size() != 5) return "store-event-error does not have five parts";
  std::string_view index = (*parts)[0];
  if (index.empty() || index.find_first_not_of("0123456789") != std::string_view::npos) {
    return "store-event-error index is not a decimal number";
  }
  return {};
}

// True when nothing was added for the next poll reply of `account` (AddPollEntries,
// AddPollEvent, events for that account only).
bool NoExtras(const ServerState& s, BytesView account) {
  // The first two lists count for whichever account polls; entries of account_poll_events count
  // only for their own account.
  return s.poll_entries.empty() && s.poll_events.empty() &&
         std::none_of(s.account_poll_events.begin(), s.account_poll_events.end(),
                      [&](const auto& e) { return e.first == account; });
}

// Checks the request, waits while nothing is due, then builds the reply. All checks come before
// the wait, so a request that breaks a rule is answered at once instead of being held.
Reply PollNotification(Call& c) {
  DeviceRecord* device = c.s.directory.FindDevice(c.session->device);
  if (device == nullptr) return Refusal(400, "unknown device");
  auto delta = c.req.First("Delta");
  if (!delta) return Violation(c, "Delta missing");
  // An empty Delta is accepted until NotifyAck sets `acknowledged`. A non-empty one may be any
  // value in the device's `deltas`, not just the newest, so a device can repeat a poll.
  if (delta->empty()) {
    if (device->acknowledged) return Violation(c, "empty Delta after an acknowledged reply");
  } else if (!device->deltas.contains(std::string(*delta))) {
    return Violation(c, "Delta " + std::string(*delta) + " was not given to this device");
  }
  for (const auto& [name, value] : c.log.query) {
    if (name != "store-event-error") return Violation(c, "unknown query parameter " + name);
    std::string fault = CheckStoreEventError(value);
    if (!fault.empty()) return Violation(c, fault);
  }

  const Session& session = *c.session;
  // Fixed once before the loop, so wake-ups meant for others do not prolong the hold.
  const auto deadline = std::chrono::steady_clock::now() + c.s.options.poll_hold;
  std::vector<size_t> pending = Pending(c.s, session, *device);
  auto day_waits = [&] { return c.s.server_days.contains(session.account); };
  // A poll_hold of zero skips the wait, and an empty poll is answered immediately.
  if (pending.empty() && NoExtras(c.s, session.account) && !day_waits() &&
      c.s.options.poll_hold.count() > 0) {
    // Announces the new count to threads waiting on `changed`. The lock is given up only inside
    // wait_until, so whoever sees the count under that lock finds this poll already waiting.
    ++c.s.held_polls;
    c.s.changed.notify_all();
    // `changed` is shared by all polls and also signals the held count, so a wake-up proves
    // nothing and every condition is tested again.
    while (pending.empty() && NoExtras(c.s, session.account) && !day_waits() && !c.s.stopping) {
      const bool timed_out = c.s.changed.wait_until(c.lock, deadline) == std::cv_status::timeout;
      // Refreshed even after a timeout, before the loop is left, so an event that arrives at the
      // last moment still goes into this reply.
      pending = Pending(c.s, session, *device);
      if (timed_out) break;
    }
    --c.s.held_polls;
  }
  // A waiting server day is sent alone and only once, without Ack-Token or Delta. Pending events
  // are not touched and remain due for the next poll.
  if (auto day = c.s.server_days.find(session.account); day != c.s.server_days.end()) {
    container::Container out;
    out.SetUint64("server-day", day->second);
    c.s.server_days.erase(day);
    return Reply{200, {}, out.MarshalToBytes()};
  }
  std::optional<Bytes> org_preferences = TakeOrgPreferencesEntry(c.s, session.account);
  std::optional<Bytes> account_preferences = TakeAccountPreferencesEntry(c.s, device->hash);
  if (pending.empty() && !org_preferences && !account_preferences &&
      NoExtras(c.s, session.account)) {
    // No Delta is recorded and no acknowledgement is expected for an empty reply.
    return StatusReply(200);
  }

  container::Container out;
  if (org_preferences) out.SetBytes("OrgPreferences", *org_preferences);
  if (account_preferences) out.SetBytes("AccountPreferences", *account_preferences);
  for (size_t index : pending) out.EventBucket.push_back(c.s.journal.entries()[index].event);
  if (c.s.messages_first) {
    // Moves messages ahead of the other journal events while keeping the order inside both groups.
    // It runs before the extras are appended, so those stay at the end.
    std::stable_partition(out.EventBucket.begin(), out.EventBucket.end(), [](const events::Event& e) {
      return e.As<events::EventPartMessage>() != nullptr;
    });
  }
  // These go to the first poll that gets this far, whatever its account, and are then gone.
  for (events::Event& e : c.s.poll_events) out.EventBucket.push_back(std::move(e));
  c.s.poll_events.clear();
  // The predicate also moves each match into the reply, so collecting and removing take one pass.
  std::erase_if(c.s.account_poll_events, [&](auto& e) {
    if (e.first != session.account) return false;
    out.EventBucket.push_back(std::move(e.second));
    return true;
  });
  for (auto& [name, value] : c.s.poll_entries) out.SetBytes(name, value);
  c.s.poll_entries.clear();
  const std::string ack = c.s.NextCounter();
  const std::string next_delta = c.s.NextCounter();
  // Only journal indices await acknowledgement. Until it comes, Pending returns those events again
  // under a new token, whereas the extras above are not repeated.
  c.s.acks[ack] = PendingAck{device->hash, pending};
  device->deltas.insert(next_delta);
  return Reply{200, {{"Ack-Token", ack}, {"Delta", next_delta}}, out.MarshalToBytes()};
}

Reply NotifyAck(Call& c) {
  auto token = c.req.First("Ack-Token");
  if (!token) return Violation(c, "Ack-Token missing");
  auto it = c.s.acks.find(std::string(*token));
  // Another device's token is refused just like an unknown one, so no device can mark events
  // delivered for another.
  if (it == c.s.acks.end() || it->second.device != c.session->device) {
    return Violation(c, "Ack-Token " + std::string(*token) + " names no reply of this device");
  }
  DeviceRecord* device = c.s.directory.FindDevice(c.session->device);
  if (device == nullptr) return Refusal(400, "unknown device");
  // Marks exactly what that reply carried, so events that came after it stay pending. The token is
  // not erased here, and acknowledging it twice is no violation.
  for (size_t index : it->second.events) device->MarkDelivered(index);
  device->acknowledged = true;
  return StatusReply(200);
}

}  // namespace

std::vector<Action> PollActions() {
  return {
      {"GET", "action/account/poll-notification", Scope::kAccount, false, PollNotification},
      {"POST", "action/account/notify-ack", Scope::kAccount, false, NotifyAck},
  };
}

}  // namespace quor::loopback
