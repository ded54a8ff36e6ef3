#pragma once

// The loopback messaging server: a messaging server for tests that speaks the server's HTTP
// API under "quor/api/1.0" on 127.0.0.1, over TLS with a test certificate or over plain
// HTTP. It verifies every event it is sent with the same rules as a device (in server
// mode), keeps the events of all accounts, hands each device what it may see through the
// long poll, plays scripted faults, logs every request, and records client behaviour that
// our rules forbid (violations) so that a test can fail on them.
//
// Answers that a real server could give (an unknown session, a refused event, a failed
// device proof) are refusals. A request our client must never send is a violation: it is
// logged and answered 400 with "Error-Message: test server: <what>".
//
// Each connection is served on a thread of its own, with keep-alive; one lock guards the
// server's state and a condition variable wakes held polls. Every public operation may be
// called from any thread.

#include "quorapp/client_backend/bootstrap/bootstrap.h"
#include "quorlib/events/event.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "quorlib/util/bytes.h"
#include "testing/loopback/faults.h"
#include "testing/loopback/pki.h"
#include "testing/loopback/request_log.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::loopback {

struct LoopbackOptions {
  // HTTPS with `leaf` when true, plain HTTP when false.
  bool tls = true;
  Leaf leaf = Leaf::kLocalhost;
  // How long a poll with nothing to deliver is held before its empty answer.
  std::chrono::milliseconds poll_hold{2000};
  // The clock of server times; empty for quortime::now. Server times must stay within
  // five minutes of the client times of the events, or the events fail verification.
  quortime::Clock clock;
  // The host name of the server event all accounts hang below: the client's QuorServHost.
  std::string host = "localhost";
  // How long start-exchange-keys and send-ldap-credentials wait for the DMA's answer
  // before 400 "exchange timed out" (below the client's time-out).
  std::chrono::milliseconds exchange_hold{5000};
};

// The fixed build identifier a client must send with start-new-session and
// authenticate-device.
inline constexpr std::string_view kBuildIdentifier = "42::1.4.0::300::release";

// An account to seed: made by BootstrapNewAccount on the client's store.
struct SeedRequest {
  std::string username;
  std::string password;
  // The device's authentication key pair; the caller keeps it alive during the call.
  const signkeypair::SignKeyPair* device_key = nullptr;
  std::string device_name = "laptop";
  std::string platform = "linux";
  std::string os_release = "6.1";
};

// The four events of a seeded account, as the server stored them.
struct SeededAccount {
  // Server event, account, key ring, device: the last three with their server hints and
  // times (the server event has neither).
  std::vector<events::Event> events;

  const events::Event& Account() const { return events.at(1); }
  const events::Event& KeyRing() const { return events.at(2); }
  const events::Event& Device() const { return events.at(3); }
};

class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackOptions options = {});
  // Stops the server (as Stop) if it runs.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses and starts serving; returns the
  // port. Errors: the listener's ("listen tcp4 127.0.0.1:0: %s"), a TLS set-up failure
  // ("tls: %s"), "already started". A server starts once.
  Result<int> Start();
  // Ends held polls, delays and stalls, closes every connection and joins every thread
  // of the server. Safe to call more than once; the server does not start again.
  void Stop();
  // The port Start returned; 0 before.
  int Port() const;
  const LoopbackOptions& Options() const;

  // ---- the C++ interface for tests in the same process ----

  // Makes a new account on `store` (a fresh client store) with BootstrapNewAccount for the
  // server's host name, and stores its account, key ring and device events as if the
  // device had created them: with hints and times, verified, delivered to the device.
  // Errors: BootstrapNewAccount's ("GenSecrets failed: %s", ...), "SeedAccount: no device
  // key", a verification failure of one of the events ("SeedAccount: %s: %s", kind and
  // cause).
  Result<SeededAccount> SeedAccount(bootstrap::BootstrapBackend& store, const SeedRequest& request);

  // Queues `fault` for the requests of the action `method` `path` (the path below
  // "quor/api/1.0/", ids as "*", see ActionKey), after the faults queued before.
  void AddFault(std::string_view method, std::string_view path, Fault fault);
  // Faults queued and not yet played.
  size_t PendingFaults() const;
  void ClearFaults();

  // The request log, in the order requests were answered (or given up).
  std::vector<LoggedRequest> Log() const;
  // Violations not yet taken, each "<method> <target>: <what>".
  std::vector<std::string> Violations() const;
  // The same, which then count as seen (a test that provokes violations takes them).
  std::vector<std::string> TakeViolations();

  // Ends the session whose raw token is `token` (nothing when it is not live): later
  // requests with it get 409 "invalid session".
  void InvalidateSession(BytesView token);
  // Ends every live session.
  void InvalidateAllSessions();

  // The newest e-mail confirmation code issued for `username` by confirm-email (used or
  // not), or empty when none was.
  std::string EmailCode(std::string_view username) const;
  // Whether the replies of device creation carry the account's device events too (the
  // bootstrap all of them, create-device-from-device the established device's first).
  // Off until set.
  void SetDeviceEventsInCreationReplies(bool on);

  // Adds the named byte entries (such as "OrgPreferences" or "LDAPed") to the next poll
  // reply of any device, all in one reply, as the server does when an account's settings
  // change; a poll with entries waiting answers at once, with its Ack-Token and Delta,
  // events or not.
  void AddPollEntries(std::vector<std::pair<std::string, Bytes>> entries);
  // Adds `event` to the next poll reply of any device, after the events it delivers,
  // without keeping it: for events the server hands on without storing (a secure
  // exchange) and for events a client must refuse. Wakes held polls as AddPollEntries does.
  void AddPollEvent(events::Event event);
  // The next poll reply of each of `accounts` (account ids) comes at once, without
  // Ack-Token and Delta, and carries only the 8-byte entry "server-day" with `day`, as the
  // server tells its devices that a new day began. Wakes held polls.
  void AddServerDay(const std::vector<Bytes>& accounts, uint64_t day);
  // Poll replies list the message events before the other events they deliver (a server
  // may send a reply's events in any order). Off at start.
  void SendMessagesFirst(bool on);

  // Registers a directory management key (32 bytes) of the organisation `org_id` for the
  // mail domain `domain`: create-dm-account with it makes the domain's DMA.
  void RegisterDirectoryKey(BytesView key, BytesView org_id, std::string domain);
  // How send-message answers from now on: the stored copies of the whole bucket (false, the
  // default), or the bucket's last event alone as one serialized event (true), whatever the
  // bucket's size.
  void SetSendMessageReply(bool one_event);

  // Fault::Hold: waits until at least `n` requests are held (or `limit` has passed, or the
  // server stops); true when they are.
  bool WaitForHeldRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Lets every request held now go on to its real handler.
  void ReleaseHeld();

  // Every accepted event, in acceptance order, with hints and times.
  std::vector<events::Event> Events() const;

  // ---- updates ----

  // The reply of action/update-check from now on: 204 until set.
  void SetUpdateCheckReply(int status, std::string body = {});
  // An offer: 200 with {"version", "url", "signature"}.
  void SetUpdateOffer(std::string_view version, std::string_view url, std::string_view signature);
  // Serves `bytes` at GET /archives/<name> (chunked, without Content-Length, when
  // `chunked`) and returns the address. Faults of the action "GET archives/<name>" apply.
  std::string PublishArchive(std::string_view name, std::string bytes, bool chunked = false);
  // PublishArchive of `n` generated bytes.
  std::string PublishGenerated(std::string_view name, size_t n, bool content_length);
  // How many requests for /archives/<name> arrived.
  size_t ArchiveFetches(std::string_view name) const;

  // ---- attachment bodies ----

  // What new-attachment registers: `account` uploads the body of attachment `id` of the
  // organisation `org` (an accepted organisation event), `length` bytes whose SHA-256 is
  // `digest`. Errors: "RegisterAttachment: unknown organisation", "RegisterAttachment:
  // already registered".
  Result<void> RegisterAttachment(BytesView account, BytesView org, BytesView id, int64_t length,
                                  BytesView digest);
  struct AttachmentHolding {
    std::string held;  // the bytes held, from offset 0
    bool complete = false;
    // What the registration named: uploader, organisation, length, SHA-256 of the body.
    Bytes account, org;
    int64_t length = 0;
    Bytes digest;
  };
  // What the server holds of attachment `id` of the organisation with the server hint
  // `org_hint`, and what its registration named; nullopt for an id not registered there.
  std::optional<AttachmentHolding> AttachmentHeld(BytesView org_hint, BytesView id) const;
  // Faults: keep only the first `n` bytes held (0 forgets them all; the upload is no longer
  // complete); make the next HEAD claim `n` bytes held whatever is held.
  void CutAttachmentHeld(BytesView org_hint, BytesView id, size_t n);
  void ClaimAttachmentHeld(BytesView org_hint, BytesView id, int64_t n);
  // Registers attachment `id` as RegisterAttachment does and holds `body` as its complete
  // upload: what a finished upload leaves, for download tests.
  Result<void> PublishAttachment(BytesView account, BytesView org, BytesView id, BytesView body);
  // The Retry-After value of a GET's 204 (an upload not complete); empty for none.
  void SetAttachmentRetryAfter(std::string value);
  // How long exchanges are held for the DMA's answer, those held now included: zero ends
  // them at once with 400 "exchange timed out".
  void SetExchangeHold(std::chrono::milliseconds hold);

  // Waits until at least `n` polls are held for want of events (or `limit` has passed, or
  // the server stops); true when they are. For a test that must know its poll waits before
  // it makes the event that ends the wait.
  bool WaitForHeldPolls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::loopback
