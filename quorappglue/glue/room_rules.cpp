/*
 * Decides from the caller's values alone and keeps no state between calls. MayClose rules
 * connections out and TriedFirst orders candidates. Keep rechecks one already held in kClosing, so
 * it reads the earlier stage from `was`.
 */
#include "quorappglue/glue/room_rules.h"

namespace quor::glue::room {

Pass MayClose(Need need, const Look& c, const Asking& asking) {
  switch (c.stage) {
    case Stage::kWaiting:
    case Stage::kBusy:
    case Stage::kHandled:
      break;
    case Stage::kShown:
    case Stage::kClosing:
    case Stage::kClosed:
      return Pass::kShown;
  }
  if (c.kept) return Pass::kKept;
  // At 1000 bytes charged against 1000 held, an asker without the token gets kHoldsLess, while one
  // that has shown it may close the connection. Zero charged is refused either way, as closing it
  // frees nothing.
  if (need == Need::kBodyBytes && (asking.shown ? c.charged == 0 : c.charged <= asking.holds)) {
    return Pass::kHoldsLess;
  }
  return Pass::kNone;
}

Pass Keep(Need need, const Second& look, bool moving_too, const std::function<bool()>& arrived) {
  // Body bytes are taken from any body that has not shown the token, whatever it does.
  if (need == Need::kBodyBytes) return Pass::kNone;
  if (!moving_too) {
    // Within the grace a move keeps nothing: the first accepted goes first.
    if (look.within_grace && look.older_moved) return Pass::kNew;
    if (!look.within_grace && look.moved) return Pass::kMoved;
  }
  // Checked even with `moving_too`; the stage test comes first to spare other stages the system
  // call.
  if (look.was == Stage::kWaiting && arrived()) return Pass::kArrived;
  return Pass::kNone;
}

bool TriedFirst(Need need, const Candidate& a, const Candidate& b) {
  if (need == Need::kBodyBytes && a.charged != b.charged) return a.charged > b.charged;
  // The two differ here, so `b` being within its grace means `a` is out of it and goes first.
  if (need == Need::kConnection && a.within_grace != b.within_grace) return b.within_grace;
  if (need == Need::kConnection && a.within_grace) return a.accepted < b.accepted;
  return a.progress < b.progress;
}

const char* Label(Stage was) {
  switch (was) {
    case Stage::kWaiting:
      return "waiting for a request";
    case Stage::kHandled:
      return "handling a request that has not shown the token";
    default:
      return "in a request";
  }
}

bool ShutDownOnClose(Stage was) { return was != Stage::kHandled; }

}  // namespace quor::glue::room
