/*
 * Runs the messaging server that tests talk to over a local port: it takes each request from the
 * connection layer, applies a planned fault if one matches, answers it and logs it. One mutex
 * guards the shared state, and one condition variable, `changed`, serves every wait on it, so code
 * that alters something a wait looks at changes it under the lock and then notifies. Test threads
 * use the LoopbackServer methods to plan faults, publish archives and attachments, and read the
 * log, while Serve runs for the connections. Start opens the port; Stop sets `stopping`, which
 * ends the waits, before it stops the connections.
 */
#include "testing/loopback/loopback_server.h"

#include "testing/loopback/actions.h"
#include "testing/loopback/connection.h"
#include "testing/loopback/seed.h"
#include "testing/loopback/server_state.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace quor::loopback {

namespace {
constexpr std::string_view kArchivePrefix = "/archives/";

// Fault::Hold: waits (the lock released meanwhile) until ReleaseHeld is called after this
// request arrived, or the server stops.
void HoldUntilReleased(ServerState& state, std::unique_lock<std::mutex>& lock) {
  // A count rather than a flag, so that one release frees just the requests already waiting. If
  // the count is 3 on arrival, the next ReleaseHeld makes it 4 and this wait ends; a request that
  // arrives afterwards sees 4 and waits for 5.
  const uint64_t seen = state.hold_releases;
  ++state.held_requests;
  // Wakes WaitForHeldRequests, which watches held_requests.
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return state.stopping || state.hold_releases != seen; });
  --state.held_requests;
}
}  // namespace

struct LoopbackServer::Impl final : Handler {
  explicit Impl(LoopbackOptions options) : state(std::move(options)) {}

  Outcome Serve(Request& request) override;
  void WaitForStop() override {
    std::unique_lock lock(state.mu);
    state.changed.wait(lock, [&] { return state.stopping; });
  }

  ServerState state;
  // Empty until Start, which knows the TLS identity. It holds on to this object as its Handler,
  // and being declared after `state` it is destroyed before it.
  std::optional<ConnectionServer> connections;
  int port = 0;
  bool started = false;
  bool stopped = false;
};

// Decides the outcome of one request under the lock and logs it whatever the outcome. The lock is
// let go only inside the waits: a delay, a hold, or an action that waits within Dispatch. After
// any of these, state read earlier may have changed.
Outcome LoopbackServer::Impl::Serve(Request& request) {
  LoggedRequest log;
  log.method = request.method;
  log.target = request.target;
  log.headers = request.headers;
  log.body = request.body;
  log.tls = request.tls;

  std::unique_lock lock(state.mu);
  log.received = state.Now();
  std::optional<Fault> fault;
  // A published archive: its name, when the request is for one.
  std::optional<std::string> archive;
  // The name is all of the target after the prefix. API requests are excluded, so at most one of
  // the two fault lookups below runs and a request uses up at most one fault.
  if (!request.under_api && request.target.starts_with(kArchivePrefix)) {
    archive = request.target.substr(kArchivePrefix.size());
  }
  if (request.under_api) fault = state.faults.Take(ActionKey(request.method, request.path));
  // A test plans a fault for an archive with the path "archives/" and its name, without the
  // leading slash that the target has.
  if (archive) fault = state.faults.Take(ActionKey(request.method, "archives/" + *archive));
  Outcome out;
  // Recorded before the branches below, so the log names the fault even when the server is
  // stopping and the fault is not applied.
  if (fault) log.fault = std::string(fault->Name());

  using K = Fault::Kind;
  if (state.stopping) {
    out.kind = Outcome::Kind::kDrop;  // a stopping server answers nothing
  } else if (fault && fault->kind == K::kReply) {
    out.reply = std::move(fault->reply);
  } else if (fault && (fault->kind == K::kDrop || fault->kind == K::kLose)) {
    // The call runs with the lock held and the mutex is not recursive, so it must not use the
    // LoopbackServer methods that lock. The same goes for kCallAfter below.
    if (fault->kind == K::kLose && fault->call) fault->call();
    out.kind = Outcome::Kind::kDrop;
  } else if (fault && fault->kind == K::kStall) {
    out.kind = Outcome::Kind::kStall;
  } else {
    if (fault && fault->kind == K::kDelay) {
      // Waiting on `changed` rather than sleeping lets other requests run meanwhile and lets Stop
      // cut the delay short.
      state.changed.wait_for(lock, fault->delay, [&] { return state.stopping; });
    }
    if (fault && fault->kind == K::kHold) HoldUntilReleased(state, lock);
    // Checked again because a delay or a hold may have ended through Stop rather than by its time
    // or a release.
    if (state.stopping) {
      out.kind = Outcome::Kind::kDrop;
    } else if (fault && fault->kind == K::kTruncate && fault->reply.status != 0) {
      // A truncate fault may bring its own reply; with status 0 it has none, and the ordinary
      // answer made below is cut instead.
      out.reply = std::move(fault->reply);
    } else if (request.under_api) {
      // Takes the lock itself, not just the state, because some actions release it while they wait
      // for another request, as the directory exchanges do.
      out.reply = Dispatch(state, lock, request, log);
    } else if (archive && request.method == "GET" && state.archives.contains(*archive)) {
      out.reply = state.archives.at(*archive);
    } else {
      out.reply = StatusReply(404);
    }
    // Reshaping comes after the answer is made, so the action has already had its effect on the
    // state; only what the client sees differs.
    if (fault && fault->kind == K::kReshape && out.kind == Outcome::Kind::kReply) {
      out.reply = ApplyReshape(fault->reshape, std::move(out.reply));
    }
    if (fault && fault->kind == K::kCallAfter && fault->call) fault->call();
    if (fault && fault->kind == K::kTruncate && out.kind != Outcome::Kind::kDrop) {
      out.kind = Outcome::Kind::kTruncate;
      out.keep_body_bytes = fault->keep_body_bytes;
    }
  }
  const bool answered = out.kind == Outcome::Kind::kReply || out.kind == Outcome::Kind::kTruncate;
  // Dropped and stalled requests are logged with status 0 and no answer time.
  log.status = answered ? out.reply.status : 0;
  if (answered) log.answered = state.Now();
  state.log.Add(std::move(log));
  return out;
}

LoopbackServer::LoopbackServer(LoopbackOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

LoopbackServer::~LoopbackServer() { Stop(); }

Result<int> LoopbackServer::Start() {
  if (impl_->started) return Fail("already started");
  // Set before anything can fail, so a Start that failed cannot be tried again on the same server.
  impl_->started = true;
  std::optional<TlsIdentity> tls;
  const LoopbackOptions& o = impl_->state.options;
  if (o.tls) {
    const TestPki& pki = TestPki::Get();
    tls = TlsIdentity{pki.LeafPem(o.leaf), &pki.LeafKeyPem(o.leaf)};
  }
  impl_->connections.emplace(*impl_, std::move(tls));
  QUOR_TRY_ASSIGN(impl_->port, impl_->connections->Start());
  return impl_->port;
}

void LoopbackServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  {
    // Set under the lock so that a thread that has just found its condition false cannot miss the
    // notification and sleep on. The lock is released before the connections are stopped, because
    // requests still in Serve need it to finish.
    std::lock_guard lock(impl_->state.mu);
    impl_->state.stopping = true;
  }
  impl_->state.changed.notify_all();
  if (impl_->connections) impl_->connections->Stop();
}

int LoopbackServer::Port() const { return impl_->port; }
const LoopbackOptions& LoopbackServer::Options() const { return impl_->state.options; }

Result<SeededAccount> LoopbackServer::SeedAccount(bootstrap::BootstrapBackend& store,
                                                  const SeedRequest& request) {
  return Seed(impl_->state, store, request);
}

void LoopbackServer::AddFault(std::string_view method, std::string_view path, Fault fault) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.faults.Add(ActionKey(method, path), std::move(fault));
}

size_t LoopbackServer::PendingFaults() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.faults.Pending();
}

void LoopbackServer::ClearFaults() {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.faults.Clear();
}

// A copy, so the caller may read it while requests go on. A request appears once Serve has settled
// its outcome; one still held or delayed is not there yet.
std::vector<LoggedRequest> LoopbackServer::Log() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.log.Entries();
}

std::vector<std::string> LoopbackServer::Violations() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.log.Violations();
}

std::vector<std::string> LoopbackServer::TakeViolations() {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.log.TakeViolations();
}

void LoopbackServer::InvalidateSession(BytesView token) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.sessions.End(token);
}

void LoopbackServer::InvalidateAllSessions() {
  std::lock_guard lock(impl_->state.mu);
  for (const Bytes& token : impl_->state.sessions.LiveTokens()) impl_->state.sessions.End(token);
}

std::string LoopbackServer::EmailCode(std::string_view username) const {
  std::lock_guard lock(impl_->state.mu);
  const auto& codes = impl_->state.creations.email_codes;
  auto it = codes.find(username);
  return it == codes.end() ? std::string() : it->second.code;
}

void LoopbackServer::AddPollEntries(std::vector<std::pair<std::string, Bytes>> entries) {
  std::lock_guard lock(impl_->state.mu);
  // All entries go in under one lock, so no request sees only some of them.
  for (auto& e : entries) impl_->state.poll_entries.push_back(std::move(e));
  impl_->state.changed.notify_all();
}

void LoopbackServer::AddPollEvent(events::Event event) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.poll_events.push_back(std::move(event));
  impl_->state.changed.notify_all();
}

void LoopbackServer::SendMessagesFirst(bool on) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.messages_first = on;
}

void LoopbackServer::SetDeviceEventsInCreationReplies(bool on) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.creations.device_events_in_replies = on;
}

void LoopbackServer::RegisterDirectoryKey(BytesView key, BytesView org_id, std::string domain) {
  std::lock_guard lock(impl_->state.mu);
  // Qualified because the plain name would find this member instead of the free function.
  loopback::RegisterDirectoryKey(impl_->state, key, org_id, std::move(domain));
}

std::vector<events::Event> LoopbackServer::Events() const {
  std::lock_guard lock(impl_->state.mu);
  std::vector<events::Event> out;
  for (const JournalEntry& e : impl_->state.journal.entries()) out.push_back(e.event);
  return out;
}

void LoopbackServer::SetUpdateCheckReply(int status, std::string body) {
  std::lock_guard lock(impl_->state.mu);
  HeaderList headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  impl_->state.update_check = Reply{status, std::move(headers), std::move(body)};
}

void LoopbackServer::SetUpdateOffer(std::string_view version, std::string_view url,
                                    std::string_view signature) {
  // No lock here: SetUpdateCheckReply takes it, and locking twice would deadlock.
  SetUpdateCheckReply(
      200, nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump());
}

// Replaces an archive already published under the name. Call it after Start, since the returned
// URL contains the port, which is 0 before.
std::string LoopbackServer::PublishArchive(std::string_view name, std::string bytes, bool chunked) {
  std::lock_guard lock(impl_->state.mu);
  Reply reply{200, {{"Content-Type", "application/gzip"}}, std::move(bytes)};
  reply.chunked = chunked;
  impl_->state.archives[std::string(name)] = std::move(reply);
  return std::string(impl_->state.options.tls ? "https" : "http") + "://" +
         impl_->state.options.host + ":" + std::to_string(impl_->port) +
         std::string(kArchivePrefix) + std::string(name);
}

std::string LoopbackServer::PublishGenerated(std::string_view name, size_t n, bool content_length) {
  std::string bytes(n, '\0');
  // A repeating alphabet, so that lost or shifted bytes show: index 25 is 'z', index 26 is 'a'
  // again.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return PublishArchive(name, std::move(bytes), !content_length);
}

size_t LoopbackServer::ArchiveFetches(std::string_view name) const {
  std::lock_guard lock(impl_->state.mu);
  const std::string target = std::string(kArchivePrefix) + std::string(name);
  size_t n = 0;
  // Counts each logged request for exactly this target, whatever its method or outcome, so dropped
  // and truncated ones count too.
  for (const LoggedRequest& r : impl_->state.log.Entries()) n += r.target == target ? 1 : 0;
  return n;
}

Result<void> LoopbackServer::RegisterAttachment(BytesView account, BytesView org, BytesView id,
                                                int64_t length, BytesView digest) {
  std::lock_guard lock(impl_->state.mu);
  return RegisterFile(impl_->state, account, org, id, length, digest);
}

std::optional<LoopbackServer::AttachmentHolding> LoopbackServer::AttachmentHeld(
    BytesView org_hint, BytesView id) const {
  std::lock_guard lock(impl_->state.mu);
  // Files are keyed by the organisation's server hint, not by the event hash that
  // PublishAttachment takes as `org`.
  auto it = impl_->state.files.find(FileKey(org_hint, id));
  if (it == impl_->state.files.end()) return std::nullopt;
  const FileUpload& u = it->second;
  return AttachmentHolding{
      u.held, u.complete, u.account,
      u.org,  u.length,   Bytes(reinterpret_cast<const char*>(u.digest.data()), u.digest.size())};
}

void LoopbackServer::CutAttachmentHeld(BytesView org_hint, BytesView id, size_t n) {
  std::lock_guard lock(impl_->state.mu);
  auto it = impl_->state.files.find(FileKey(org_hint, id));
  if (it == impl_->state.files.end()) return;
  // Only ever shortens: with 100 bytes held, n = 40 leaves the first 40 and n = 200 leaves all
  // 100. Either way the file is no longer complete.
  if (it->second.held.size() > n) it->second.held.resize(n);
  it->second.complete = false;
}

void LoopbackServer::ClaimAttachmentHeld(BytesView org_hint, BytesView id, int64_t n) {
  std::lock_guard lock(impl_->state.mu);
  auto it = impl_->state.files.find(FileKey(org_hint, id));
  // Changes the claim alone; the held bytes and `complete` stay, so the two can disagree.
  if (it != impl_->state.files.end()) it->second.claim = n;
}

Result<void> LoopbackServer::PublishAttachment(BytesView account, BytesView org, BytesView id,
                                               BytesView body) {
  hasher::Sha256Digest digest = hasher::Sha256(body);
  // Registers first, with length and digest taken from the body itself, and returns the error
  // before any bytes are stored. It must run before the lock below, since RegisterAttachment locks
  // too.
  QUOR_TRY(
      RegisterAttachment(account, org, id, static_cast<int64_t>(body.size()),
                         BytesView(reinterpret_cast<const char*>(digest.data()), digest.size())));
  std::lock_guard lock(impl_->state.mu);
  ServerState& s = impl_->state;
  const JournalEntry* e = s.journal.Find(org);
  FileUpload& u = s.files[FileKey(e->event.Header.Auxiliary.ServerHint, id)];
  u.held = Bytes(body);
  u.complete = true;
  return Ok();
}

void LoopbackServer::AddServerDay(const std::vector<Bytes>& accounts, uint64_t day) {
  std::lock_guard lock(impl_->state.mu);
  for (const Bytes& account : accounts) impl_->state.server_days[account] = day;
  impl_->state.changed.notify_all();
}

void LoopbackServer::SetAttachmentRetryAfter(std::string value) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.retry_after = std::move(value);
}

void LoopbackServer::SetExchangeHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.exchange_hold = hold;
  // Needed for waits under way: they sleep until the old deadline and work out a new one only when
  // woken. A hold 2 seconds old ends at once when the limit becomes 100 ms.
  impl_->state.changed.notify_all();
}

bool LoopbackServer::WaitForHeldPolls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->state.mu);
  ServerState& s = impl_->state;
  // Stopping ends the wait early, so the count is tested again: the result is true only if n polls
  // are held, not merely because the server stopped.
  return s.changed.wait_for(lock, limit, [&] { return s.held_polls >= n || s.stopping; }) &&
         s.held_polls >= n;
}

}  // namespace quor::loopback

namespace quor::loopback {

void LoopbackServer::SetSendMessageReply(bool one_event) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.send_message_one_event = one_event;
}

// Counts requests waiting in a Hold fault, not held polls. Call it before ReleaseHeld: a release
// that comes before the request arrives does not free it.
bool LoopbackServer::WaitForHeldRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->state.mu);
  return impl_->state.changed.wait_for(lock, limit, [&] {
    return impl_->state.stopping || impl_->state.held_requests >= n;
  }) && impl_->state.held_requests >= n;
}

void LoopbackServer::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->state.mu);
    ++impl_->state.hold_releases;
  }
  impl_->state.changed.notify_all();
}

}  // namespace quor::loopback
