#include "quorapp/app/notifier.h"

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/orgs/org_queries.h"
#include "quorapp/client_backend/preferences/preferences.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/reply_error.h"
#include "quorapp/seq/phases.h"
#include "quorlib/chan/any_of.h"
#include "quorlib/chan/signal.h"
#include "quorlib/events/message.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/quortime/time_text.h"
#include "quorlib/types/integration.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quor::quorapp {

namespace {

constexpr const char* kName = "pollNotifier";

using client_backend::NotifyEvent;
using client_backend::NotifyError;

const std::string* FirstHeader(const apptypes::HTTPResponse& r, std::string_view name) {
  auto it = r.Headers.find(name);
  if (it == r.Headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// The type name of an error for the log lines that print it.
const char* ErrorKind(const NotificationOutcome& o) {
  return o.storeError ? "quorerr.StoreEventError" : "Error";
}

// True when the main part of `e` is of kind T. For the final kinds only, where it gives
// what Event::As does at a fraction of its cost over a long reply.
template <class T>
bool IsKind(const events::Event& e) {
  static_assert(std::is_final_v<T>);
  return typeid(*e.MainPart) == typeid(T);
}

// Waits `d` on the clock; false when halt or pause closed first (logged).
bool Wait(const NotifierInputs& in, Clock::duration d) {
  Timer timer = in.clock->After(d);
  std::optional<size_t> fired = WaitAny({in.halt, in.pause, timer.Token()});
  if (fired && *fired == 0) {
    quorlog::Logf("debug: %s: haltChan closed", kName);
    return false;
  }
  if (fired && *fired == 1) {
    quorlog::Logf("debug: %s: pauseChan closed", kName);
    return false;
  }
  return true;
}

// Checks halt and pause without waiting; false (logged) when one is closed.
bool Running(const NotifierInputs& in) {
  if (in.halt.stop_requested()) {
    quorlog::Logf("debug: %s: haltChan closed", kName);
    return false;
  }
  if (in.pause.stop_requested()) {
    quorlog::Logf("debug: %s: pauseChan closed", kName);
    return false;
  }
  return true;
}

void Notify(const NotifierInputs& in, uint16_t code, std::string text) {
  in.backend->Notify(NotifyEvent{code, std::move(text)});
}

// Sends the acknowledgement of a stored reply. Only a cancellation by the transporter is
// an error; other failures are logged.
Result<void> Acknowledge(const NotifierInputs& in, const std::string& token) {
  AnyOf stop{in.halt, in.pause};
  ReplyReceiver<transport::TaskResult> receiver = in.transporter->BackgroundTaskAsync(
      {{"Ack-Token", token}}, "POST",
      quorapphttp::ComputeAccountActionHTTPAddress("notify-ack", {}), std::nullopt);
  ReplyWait<transport::TaskResult> got = receiver.Wait(stop.Token());
  if (got.status != ReplyStatus::kReplied) {
    // Paused or halted before the transporter answered: the reply stays unacknowledged
    // and the server sends its events again.
    return Fail("notify-ack: request canceled");
  }
  transport::TaskResult& result = *got.value;
  if (!result) {
    if (result.error().Text().find("request canceled") != std::string::npos) {
      return Fail(result.error());
    }
    quorlog::Logf("error: Unhandled HTTP Status: %s", result.error().c_str());
    return Ok();
  }
  CloseBody(*result);
  if (result->StatusCode == 200) {
    quorlog::Logf("Ack: successful");
  } else {
    quorlog::Logf("error: Unhandled HTTP Status: %s", result->String().c_str());
  }
  return Ok();
}

// The time of the sync for notice texts: the stored time, read in local time.
std::string LastSyncText(quortime::Time t) { return "Last sync " + quortime::TimeString(t); }

// Rewrites the stored delta unchanged, so that its last-sync time becomes now. True when
// the write committed.
bool RefreshSyncDelta(const NotifierInputs& in) {
  Result<client_backend::SyncDelta> delta = in.backend->GetSyncDelta();
  if (!delta) {
    quorlog::Logf("Error: GetSyncDelta while stopping reconnecting failed: %s",
                  delta.error().c_str());
    return false;
  }
  auto tx = in.backend->StartWriteTransaction();
  if (!tx) {
    quorlog::Logf("error: error starting a new transaction: %s", tx.error().c_str());
    return false;
  }
  Result<void> set = in.backend->SetSyncDelta(**tx, delta->Delta);
  if (!set) quorlog::Logf("error: error setting new sync delta: %s", set.error().c_str());
  Result<void> closed = (*tx)->Close();
  if (!closed) quorlog::Logf("error: error setting new sync delta: %s", closed.error().c_str());
  return set && closed;
}

// The wait a 503 reply asks for: its "Retry-After" seconds, at most kNotifierMaxRetryAfter;
// kNotifierErrorWait when it has none or a negative one (logged), which would otherwise
// send the next poll at once, round after round.
std::chrono::seconds RetryAfterWait(const apptypes::HTTPResponse& reply) {
  std::optional<int64_t> seconds = util::ParseRetryAfterHeader(reply.Headers);
  if (!seconds || *seconds < 0) {
    quorlog::Logf("warning: ParseRetryAfterHeader failed");
    return kNotifierErrorWait;
  }
  return std::chrono::seconds(std::min<int64_t>(*seconds, kNotifierMaxRetryAfter.count()));
}

}  // namespace

void messagesLast(std::vector<events::Event>& bucket) {
  const size_t n = bucket.size();
  std::vector<bool> message(n);
  size_t messages = 0;
  for (size_t i = 0; i < n; ++i) {
    message[i] = IsKind<events::EventPartMessage>(bucket[i]);
    if (message[i]) ++messages;
  }
  size_t in_place = 0;  // others already in front
  while (in_place < n && !message[in_place]) ++in_place;
  if (in_place == n - messages) return;
  std::vector<events::Event> others;
  others.reserve(n - messages - in_place);
  for (size_t i = in_place; i < n; ++i) {
    if (!message[i]) others.push_back(std::move(bucket[i]));
  }
  // From the back: each message's place is at or after its own, and what was there has
  // been moved away already.
  size_t place = n;
  for (size_t i = n; i-- > in_place;) {
    if (!message[i]) continue;
    if (--place != i) bucket[place] = std::move(bucket[i]);
  }
  std::move(others.begin(), others.end(), bucket.begin() + static_cast<ptrdiff_t>(in_place));
}

Result<void> handleNonEventsNotifications(client_backend::ClientBackend& backend,
                                          const container::Container& c,
                                          client_backend::WriteTx& tx) {
  quorlog::Logf("Got %zu non-event notifications...", c.BytesData.size());
  for (const auto& [key, value] : c.BytesData) {
    quorlog::Logf("Processing key: %s", key.c_str());
    if (key == "LDAPed") {
      const bool linked = !value.empty() && value[0] == 1;
      Result<void> marked = backend.MarkLDAPed(tx, linked);
      if (!marked) return Failf("error setting account as ldaped: %s", marked.error().c_str());
      backend.Notify(NotifyEvent{client_backend::kLDAPedChanged, linked ? "true" : "false"});
    } else if (key == "Unlocked") {
      if (!value.empty() && value[0] == 1) {
        backend.Notify(NotifyEvent{client_backend::kAccountUnlocked, ""});
      }
    } else if (key == "OrgPreferences") {
      std::map<std::string, client_backend::preferences::PreferenceMap> orgs;
      try {
        nlohmann::json::parse(value).get_to(orgs);
      } catch (const std::exception&) {
        return Fail("Error getting JSON preferences");
      }
      for (const auto& [hex_id, prefs] : orgs) {
        Result<Bytes> org = util::FromHex(hex_id);
        if (!org) return Failf("Error decoding org id: %s", org.error().c_str());
        Result<void> set = client_backend::preferences::SetOrgPreferences(backend, tx, *org, prefs);
        if (!set) return Failf("Error setting org preferences: %s", set.error().c_str());
      }
      if (!orgs.empty()) backend.Notify(NotifyEvent{client_backend::kOrgPreferencesStored, ""});
    } else if (key == "AccountPreferences") {
      client_backend::preferences::PreferenceMap prefs;
      try {
        nlohmann::json::parse(value).get_to(prefs);
      } catch (const std::exception&) {
        return Fail("Error getting JSON preferences");
      }
      Result<void> set = client_backend::preferences::SetAccountPreferences(tx, prefs);
      if (!set) return Failf("Error setting account preferences: %s", set.error().c_str());
      if (!prefs.empty()) {
        backend.Notify(NotifyEvent{client_backend::kAccountPreferencesStored, ""});
      }
    } else if (key == "IntegrationProfiles") {
      Result<std::vector<types::IntegrationProfile>> profiles =
          types::UnmarshalIntegrationProfiles(value);
      if (!profiles) return Fail("error getting JSON integration profiles from container");
      quorlog::Logf("Storing %zu integration profiles", profiles->size());
      for (const types::IntegrationProfile& p : *profiles) {
        Result<void> stored = backend.StoreIntegrationProfile(tx, p);
        if (!stored) return Failf("tx.StoreIntegrationProfile failed: %s", stored.error().c_str());
      }
      if (!profiles->empty()) {
        backend.Notify(NotifyEvent{client_backend::kIntegrationProfilesStored, ""});
      }
    }
  }
  return Ok();
}

Result<void> processMessageRetention(dispatch::Dispatcher& dispatcher,
                                     client_backend::ClientBackend& backend,
                                     std::stop_token halt) {
  QUOR_TRY_ASSIGN(auto account, backend.GetLocalAccountRow());
  QUOR_TRY_ASSIGN(auto orgs, enumerateOrgs(dispatcher, account->Id, halt));
  for (const auto& org : orgs) {
    QUOR_TRY_ASSIGN(auto channels, enumerateChannels(dispatcher, account->Id, org->Id, halt));
    for (const auto& channel : channels) {
      quorlog::Logf("debug: calling ApplyRetentionPolicy: org = %s, channel = %s",
                    util::HexLower(org->Id).c_str(), util::HexLower(channel->Id).c_str());
      QUOR_TRY(backend.ApplyRetentionPolicy(channel->Id));
    }
  }
  return Ok();
}

NotificationOutcome processNotificationResponse(const NotifierInputs& in,
                                                apptypes::HTTPResponse& reply,
                                                BytesView sent_delta) {
  NotificationOutcome out;
  if (!reply.Body) {
    quorlog::Logf("debug: processNotificationResponse: empty response body");
    return out;
  }
  Result<container::Container> read = container::Unmarshal(*reply.Body, in.backend.get());
  CloseBody(reply);
  if (!read) {
    if (read.error() == util::EndOfStream) {
      quorlog::Logf("debug: processNotificationResponse: empty response body");
      return out;
    }
    out.err = Error::New("error reading response body: " + read.error().Text());
    return out;
  }
  container::Container& c = *read;

  const std::string* ack = FirstHeader(reply, "Ack-Token");
  if (ack == nullptr || ack->empty()) {
    auto [day, has_day] = c.GetUint64("server-day");
    if (has_day) {
      quorlog::Logf("debug: processNotificationResponse: found ServerDay %" PRIu64, day);
      in.backend->SetDayForRetentionPolicy(day);
      Result<void> kept = processMessageRetention(*in.dispatcher, *in.backend, in.halt);
      if (!kept) {
        quorlog::Logf("debug: processNotificationResponse: processMessageRetention failed: %s",
                      kept.error().c_str());
      }
      quorlog::Logf("debug: sending ServerDayNotifyEvent");
      Notify(in, client_backend::kServerDay, std::to_string(day));
    } else {
      quorlog::Logf("debug: processNotificationResponse: no AckTokenHeader. Continuing...");
    }
    return out;
  }

  if (c.Empty()) {
    quorlog::Logf("Empty notifications response. Got AckToken but no events?? Continuing...");
    return out;
  }
  // Without the new delta nothing may be stored as if this reply had been taken: the next
  // poll asks again with the old delta, and what comes again counts as stored.
  const std::string* new_delta = FirstHeader(reply, "Delta");
  if (new_delta == nullptr) {
    out.err = Error::New("poll reply without Delta header");
    return out;
  }

  // Secure exchanges go to their handler and are not stored; the other events are stored
  // before the messages, each group in the order received.
  std::vector<events::Event>& bucket = c.EventBucket;
  bool exchanges = false;
  for (const events::Event& e : bucket) {
    if (!IsKind<events::EventPartSecureExchange>(e)) continue;
    const auto* x = e.As<events::EventPartSecureExchange>();
    exchanges = true;
    // The key names a live exchange of directory credentials: not logged.
    quorlog::Logf("Getting Event: %s, [redacted]", x->Type.c_str());
    events::EventPartSecureExchange part = *x;
    AnyOf stop{in.halt, in.pause};
    if (in.exchanges->Send(part, stop.Token()) != SendStatus::kSent) {
      // Halt or pause: the handler is gone. The reply is dropped unacknowledged.
      out.err = Error::New("secure exchange hand-over: request canceled");
      return out;
    }
  }
  if (exchanges) {
    std::erase_if(bucket, IsKind<events::EventPartSecureExchange>);
  }
  messagesLast(bucket);
  quorlog::Logf("Going to save %zu events from notifications...", c.EventBucket.size());

  {
    quorerr::StoreEventError failed;
    Result<void> stored;
    {
      seq::NotificationPhase phase(*in.sequencer);
      stored = in.backend->StoreContainer(c, &failed);
    }
    if (!stored) {
      if (!failed.EventType.empty() && stored.error().Text() == failed.Error()) {
        out.storeError = failed;
      }
      out.err = stored.error();
      // The server holds events the store does not take: a send that meets 409 cannot
      // chain to them.
      if (in.refusals) in.refusals->Refused(*out.err);
      return out;
    }
  }
  quorlog::Logf("Saved all events from notifications");
  // The store holds every event of the reply, whatever becomes of its new delta: a failure
  // from here on leaves the reply unacknowledged (it comes again and is stored again), but
  // refuses nothing the server holds.
  if (in.refusals) in.refusals->Stored();

  auto tx = in.backend->StartWriteTransaction();
  if (!tx) {
    out.err = tx.error();
    return out;
  }
  if (Result<void> set = in.backend->SetSyncDelta(**tx, *new_delta); !set) {
    (void)(*tx)->Close();
    out.err = Error::New("error setting new sync delta: " + set.error().Text());
    return out;
  }
  if (Result<void> applied = handleNonEventsNotifications(*in.backend, c, **tx); !applied) {
    (void)(*tx)->Close();
    out.err = Error::New("Error processing non-event notifications: " + applied.error().Text());
    return out;
  }
  // Acknowledged only once committed: an acknowledged reply is never sent again.
  if (Result<void> closed = (*tx)->Close(); !closed) {
    out.err = closed.error();
    return out;
  }
  out.deltaWritten = true;

  if (Result<void> acked = Acknowledge(in, *ack); !acked) {
    out.err = acked.error();
    return out;
  }
  out.changed = !sent_delta.empty() && sent_delta != *new_delta;
  return out;
}

void pollNotifier(NotifierInputs in) {
  quorlog::Logf("debug: %s: Starting", kName);
  Notify(in, client_backend::kNotifierStart, "notifier start");

  bool stale = false;
  std::optional<quorerr::StoreEventError> pending;
  // When this loop last wrote the delta, on its clock: the age of the sync is measured
  // from there once it has, and from the stored last-sync time before.
  std::optional<Clock::time_point> written;
  // The text of the last error handed on since a reply was last taken. The same error
  // again (a server that keeps refusing, a 503 that asks for no wait) is not handed on
  // once per round: the front end's queue has no fixed capacity and would grow for as
  // long as the error lasts while nobody reads it.
  std::optional<std::string> reported;
  auto report = [&](const Error& err) {
    if (reported && *reported == err.Text()) {
      quorlog::Logf("debug: %s: the same error again, not handed on: %s", kName, err.c_str());
      return;
    }
    reported = err.Text();
    in.backend->Notify(NotifyError{err});
  };

  for (;;) {
    const Clock::time_point t0 = in.clock->Now();
    Bytes delta;
    quortime::Time last_sync = quortime::ZeroTime();
    Result<client_backend::SyncDelta> stored = in.backend->GetSyncDelta();
    if (!stored) {
      quorlog::Logf("GetSyncDelta failed: %s", stored.error().c_str());
      quorlog::Logf("Assuming delta 0");
      stale = true;
    } else {
      delta = stored->Delta;
      last_sync = stored->Time;
      const auto age = written ? std::chrono::duration_cast<std::chrono::microseconds>(
                                     in.clock->Now() - *written)
                               : quortime::now() - stored->Time;
      stale = stale || age > kStaleAfter;
    }

    quorapphttp::QueryParams params;
    if (pending) {
      quorlog::Logf("debug: %s: sending StoreEventError in Container", kName);
      const std::vector<std::string> parts = pending->AsByteArray();
      params["store-event-error"] = {util::HexLower(util::JoinStringToBeSigned(parts))};
      pending.reset();
    }
    std::optional<transport::TaskResult> result;
    {
      AnyOf stop{in.halt, in.pause};
      ReplyReceiver<transport::TaskResult> receiver = in.transporter->BackgroundTaskAsync(
          {{"Delta", delta}}, "GET",
          quorapphttp::ComputeAccountActionHTTPAddress("poll-notification", params),
          std::nullopt);
      ReplyWait<transport::TaskResult> got = receiver.Wait(stop.Token());
      if (got.status == ReplyStatus::kReplied) result = std::move(*got.value);
    }
    if (!result) {
      // Halt or pause while the poll was queued or held: the transporter keeps the task,
      // the loop ends.
      Running(in);
      break;
    }

    if (!*result) {
      const Error& err = result->error();
      // Released by the transporter on pause or halt: the loop ends as on the signal.
      if (in.pause.stop_requested() || in.halt.stop_requested()) {
        Running(in);
        break;
      }
      if (err.Text().find("This device is deauthorized") != std::string::npos) {
        quorlog::Logf("debug: %s: %s", kName, err.c_str());
        break;
      }
      quorlog::Logf("error: %s: WaitForNotifications: %s: %s", kName, "Error", err.c_str());
      report(err);
      if (!Wait(in, kNotifierErrorWait)) break;
      continue;
    }

    apptypes::HTTPResponse& reply = **result;
    bool next_cycle_now = false;
    if (reply.StatusCode == 200) {
      if (stale) Notify(in, client_backend::kSyncStale, LastSyncText(last_sync));
      if (!Running(in)) {
        CloseBody(reply);
        break;
      }
      NotificationOutcome o = processNotificationResponse(in, reply, delta);
      if (o.err) {
        quorlog::Logf("error: %s: WaitForNotifications: %s: %s", kName, ErrorKind(o),
                      o.err->c_str());
        if (in.pause.stop_requested()) {
          quorlog::Logf("debug: %s: pauseChan closed", kName);
          break;
        }
        report(*o.err);
        if (o.storeError) pending = o.storeError;
        // A reply that keeps failing must not turn into a loop without pause.
        if (!Wait(in, kNotifierErrorWait)) break;
      }
      if (!o.err) reported.reset();
      if (o.deltaWritten) written = in.clock->Now();
      if (!o.err && o.changed) {
        Notify(in, client_backend::kSyncUpdated, LastSyncText(quortime::now()));
        stale = false;
      }
    } else if (reply.StatusCode == 400) {
      auto it = reply.Headers.find("Error-Message");
      bool stopped = false;
      if (it != reply.Headers.end() && in.forceUpdateCheck != nullptr &&
          in.updatesEnabled && in.updatesEnabled()) {
        for (const std::string& v : it->second) {
          if (v.find("Must Upgrade") == std::string::npos) continue;
          AnyOf stop{in.halt, in.pause};
          ForceUpdateCheck check;
          if (in.forceUpdateCheck->Send(check, stop.Token()) == SendStatus::kStopped) {
            stopped = true;
            break;
          }
        }
      }
      CloseBody(reply);
      if (stopped) {
        Running(in);
        break;
      }
      report(quorapphttp::ProcessError(reply));
      if (!Wait(in, kNotifierErrorWait)) break;
      next_cycle_now = true;
    } else if (reply.StatusCode == 503) {
      CloseBody(reply);
      const std::chrono::seconds wait = RetryAfterWait(reply);
      quorlog::Logf("warning: %s: ServiceUnavaialble retry after %" PRId64 " seconds", kName,
                    static_cast<int64_t>(wait.count()));
      if (!Wait(in, wait)) break;
      report(quorapphttp::ProcessError(reply));
      next_cycle_now = true;
    } else {
      CloseBody(reply);
      quorlog::Logf("error: %s: Unhandled HTTP Status: %s: retry after %d seconds", kName,
                    reply.String().c_str(), 3);
      if (!Wait(in, kNotifierErrorWait)) break;
      report(quorapphttp::ProcessError(reply));
    }
    if (next_cycle_now) continue;

    if (in.clock->Now() - t0 < kRefreshCycleLimit) {
      if (RefreshSyncDelta(in)) written = in.clock->Now();
    }
  }

  quorlog::Logf("debug: %s: Stopped", kName);
  Notify(in, client_backend::kNotifierStop, "notifier stop");
}

}  // namespace quor::quorapp
