/*
 * Finds out whether the server offers a newer build and has it fetched at most as often as needed.
 * CheckForUpdates reads the settings through setupUpdateCheck and, if they are usable, starts an
 * UpdateCheckTask whose thread sleeps until the interval ends, a forced check arrives or halt
 * closes. Each wake-up but halt runs performUpdateCheck, which scans the stored updates, asks the
 * server with queryVersion and downloads only what neither the disk nor the outcome map already
 * answers. That map is shared by all tasks of the process and guarded by a mutex. Halt has to be
 * closed before a task is joined.
 */
#include "quorapp/updates/check.h"

#include "quorapp/quorapperr/quorapperr.h"
#include "quorapp/quorapphttp/address.h"
#include "quorapp/quorapphttp/client.h"
#include "quorapp/quorapphttp/request.h"
#include "quorlib/chan/signal.h"
#include "quorlib/chan/task.h"
#include "quorlib/config/config.h"
#include "quorlib/kesupdate/path.h"
#include "quorlib/kesupdate/semver.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/duration_text.h"
#include "quorlib/util/idtext.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

namespace quor::updates {

// Process-wide, so it cannot tell whether one particular object has a task; SendForcedUpdateCheck
// tests the object's own task as well.
std::atomic<bool> autoUpdatesEnabled{false};

namespace {

constexpr std::chrono::seconds kDefaultInterval{900};
constexpr std::chrono::hours kLeftoverAge{1};
// Applied twice: as the client's own body limit in queryVersion and again while ReadReply collects
// the bytes.
constexpr size_t kMaxReply = 64 * 1024;

std::atomic<bool> first_setup_done{false};

// What this process already fetched, by updates directory and offer signature: nullopt
// for an update that ended stored (or present), else the final error. Guarded by
// OutcomesMutex().
std::map<std::string, std::optional<Error>>& Outcomes() {
  // Allocated once and not freed, so a thread still inside a check while the process destroys its
  // static objects finds the map intact.
  static auto* outcomes = new std::map<std::string, std::optional<Error>>();
  return *outcomes;
}
std::mutex& OutcomesMutex() {
  static std::mutex mu;
  return mu;
}

// Keyed by signature rather than version, so the same version signed anew counts as a new offer.
// The directory is part of the key because an update stored for one data directory is not present
// in another.
std::string OutcomeKey(const AutoUpdatesConfig& config, const ClientUpdateData& offer) {
  return config.UpdatesDirectory + '\n' + offer.Signature;
}

// The value of an optional key; absent and empty are the same.
std::string Setting(std::string_view key) { return config::Get(key).value_or(""); }

// The whole text must be a decimal number: "60" gives 60 s, while "60s" stops at the "s", leaves
// ptr short of end and falls back to 900 s. Bad text costs an error line, not the update check.
std::chrono::seconds ParseInterval(const std::string& text) {
  if (text.empty()) return kDefaultInterval;
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) {
    quorlog::Logf("error: setupUpdateCheck: parsing the number %s failed: %s",
                  quorapphttp::QuoteText(text).c_str(),
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return kDefaultInterval;
  }
  // Zero or less would make every wait in Run zero, and the task would query the server without
  // pause.
  if (n <= 0) {
    quorlog::Logf("error: setupUpdateCheck: parsing the number %s failed: not a positive number",
                  quorapphttp::QuoteText(text).c_str());
    return kDefaultInterval;
  }
  if (n > int64_t{1} << 40) n = int64_t{1} << 40;  // beyond any clock's reach anyway
  return std::chrono::seconds(n);
}

// Reads a reply body, at most kMaxReply bytes.
Result<std::string> ReadReply(apptypes::HTTPResponse& response) {
  // A response without a body yields an empty string, which DecodeOffer then refuses as invalid
  // JSON.
  std::string body;
  if (!response.Body) return body;
  char buf[16 * 1024];
  for (;;) {
    auto n = response.Body->Read(buf, sizeof buf);
    if (!n) {
      if (n.error() == util::EndOfStream) return body;
      return Fail(n.error());
    }
    // Tested before appending, so body stays within the limit: 49152 bytes held plus 16384 read
    // make exactly 65536 and pass, one byte more fails.
    if (body.size() + *n > kMaxReply) return Failf("reply of more than %zu bytes", kMaxReply);
    body.append(buf, *n);
  }
}

// Unknown members are skipped and missing ones leave their field empty, so a decoded offer may
// still lack a version, address or signature. Parsing runs with exceptions off and reports bad
// input as a discarded value.
Result<ClientUpdateData> DecodeOffer(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("the reply is no JSON object");
  ClientUpdateData offer;
  for (const auto& [key, value] : j.items()) {
    std::string lower = key;
    // Names match in any case, so "VERSION" and "Url" are accepted. The cast to unsigned char is
    // needed because tolower is undefined for negative values, which bytes above 127 may be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string* field = lower == "version"     ? &offer.Version
                         : lower == "url"       ? &offer.URL
                         : lower == "signature" ? &offer.Signature
                                                : nullptr;
    // Null is let through before the type test and counts as absent; any other non-string value of
    // a known member fails the whole offer.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return Failf("member %s is not a string", key.c_str());
    *field = value.get<std::string>();
  }
  return offer;
}

// The debug form of a request: method, address and headers, never the body.
std::string RequestText(const quorapphttp::Request& r) {
  // A header A with values 1 and 2 and a header B with value 3 come out as "Header:map[A:[1 2]
  // B:[3]]}".
  std::string out = "{Method:" + r.Method + " URL:" + r.URL + " Header:map[";
  bool first = true;
  for (const auto& [name, values] : r.Header) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]}";
}

}  // namespace

void ResetFirstSetUpForTest() { first_setup_done.store(false); }

// The version and key are checked before anything touches the disk, so a set-up refused for either
// leaves no directory behind.
std::optional<AutoUpdatesConfig> setupUpdateCheck() {
  AutoUpdatesConfig c;
  c.CurrentVersion = Setting("QuorCurrentVersion");
  if (c.CurrentVersion.empty()) {
    quorlog::Log("debug: setupUpdateCheck: 'QuorCurrentVersion' not set");
    return std::nullopt;
  }
  const std::string key = Setting("QuorUpdateSignPublicKey");
  if (key.empty()) {
    quorlog::Log("debug: setupUpdateCheck: 'QuorSignPublicKey' not set");
    return std::nullopt;
  }
  auto decoded = util::FromBase64Std(key);
  if (!decoded) {
    quorlog::Logf("error: setupUpdateCheck: decoding the public key failed: %s",
                  decoded.error().c_str());
    return std::nullopt;
  }
  c.SignPublicKey = std::move(*decoded);
  c.DataDirectory = config::MustGet("QuorLocalDatabaseDir");
  c.UpdatesDirectory = kesupdate::JoinPath({c.DataDirectory, "updates"});
  // mkdir makes one level only: a missing data directory refuses the set-up, while an updates
  // directory from an earlier run is accepted through EEXIST.
  if (::mkdir(c.UpdatesDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
    quorlog::Logf("debug: setupUpdateCheck: creating directory %s failed: %s",
                  c.UpdatesDirectory.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  // exchange returns the old value, so when several accounts are set up at once just one of them
  // sweeps. Set-ups refused above do not use up the turn.
  if (!first_setup_done.exchange(true)) RemoveStaleUpdateDirs(c.DataDirectory, kLeftoverAge);
  c.UpdateCheckInterval = ParseInterval(Setting("QuorUpdateCheckIntervalSecs"));
  quorlog::Logf("debug: setupUpdateCheck: update interval: %s",
                quortime::DurationString(c.UpdateCheckInterval).c_str());
  c.ReleaseChannel = Setting("QuorReleaseChannel");
  if (c.ReleaseChannel.empty()) c.ReleaseChannel = "stable";
  return c;
}

// The result has two layers: an error when the question could not be answered, and an empty
// optional when the server answered that there is nothing to offer.
Result<std::optional<ClientUpdateData>> queryVersion(std::string_view channel,
                                                     std::string_view version,
                                                     std::string_view os, std::string_view arch,
                                                     std::stop_token cancel) {
  const quorapphttp::QueryParams params{{"arch", {std::string(arch)}},
                                        {"channel", {std::string(channel)}},
                                        {"os", {std::string(os)}},
                                        {"version", {std::string(version)}}};
  const std::string address = quorapphttp::ComputeActionHTTPAddressWithParams("update-check", params);
  auto client = quorapphttp::NewHTTPClient("");
  if (!client) return Fail("Error creating http client: " + client.error().Text());
  auto request = quorapphttp::NewRequest("GET", address, nullptr);
  if (!request) return Fail("Error creating the request: " + request.error().Text());
  request->Cancel = cancel;
  request->MaxBodyBytes = kMaxReply;
  quorlog::Logf("debug: queryVersion: request=%s", RequestText(*request).c_str());
  auto response = (*client)->Do(std::move(*request));
  // The client's own size limit is reported under the same "decoding the reply" prefix as a
  // failure in ReadReply, so the caller sees one form for both.
  if (!response && response.error().Is(quorapphttp::BodyTooLarge())) {
    return Fail(response.error().Wrap("decoding the reply"));
  }
  if (!response) {
    const char* type = response.error().Is(quorapphttp::URLError()) ? "*url.Error" : "error";
    return Fail(Sprintf("Error processing request: %s: %s", type, response.error().c_str()));
  }
  quorlog::Logf("debug: queryVersion: response=%s", response->String().c_str());
  // Closes the body on every return below. It is declared after response and so destroyed before
  // it, while the reference is still valid.
  struct CloseBody {
    apptypes::HTTPResponse& r;
    ~CloseBody() {
      if (r.Body) (void)r.Body->Close();
    }
  } close_body{*response};
  // 204 has to be handled before the test for 200, or "no update" would be reported as an
  // unexpected status.
  if (response->StatusCode == 204) return std::optional<ClientUpdateData>();
  if (response->StatusCode != 200) {
    return Failf("Unexpected status code in response: %d", response->StatusCode);
  }
  auto body = ReadReply(*response);
  if (!body) return Fail(body.error().Wrap("decoding the reply"));
  auto offer = DecodeOffer(*body);
  if (!offer) return Fail(offer.error().Wrap("decoding the reply"));
  return std::optional<ClientUpdateData>(std::move(*offer));
}

Result<bool> updateAlreadyDownloaded(const ClientUpdateData& offer,
                                     const kesupdate::Updates& updates) {
  if (updates.empty()) {
    quorlog::Log("debug: updateAlreadyDownloaded: no downloaded updates");
    return false;
  }
  auto offered = kesupdate::SemVer::Parse(offer.Version);
  if (!offered) {
    return Fail(offered.error().Wrapf("parsing offered version %s",
                                      quorapphttp::QuoteText(offer.Version).c_str()));
  }
  // Equal versions count as downloaded. With 1.5.0 stored, an offer of 1.0.0 gives true and 2.0.0
  // gives false; with 1.5.0-311 stored, 1.5.0 gives false because a pre-release sorts below its
  // release.
  return !(updates.back().Version < *offered);
}

// The tests for known offers run in order: recorded signature, stored version, outcome in this
// process. The scan comes before the query, so an unreadable updates directory ends the check
// without a request.
Result<void> performUpdateCheck(const AutoUpdatesConfig& config, const NoticeSink& notify,
                                std::stop_token halt) {
  auto updates = kesupdate::FindAllKestivonUpdates(config.UpdatesDirectory);
  if (!updates) {
    return Fail(updates.error().Wrapf("kesupdate.FindAllKestivonUpdates(%s)",
                                      config.UpdatesDirectory.c_str()));
  }
  QUOR_TRY_ASSIGN_WRAP(std::optional<ClientUpdateData> offer, "queryVersion",
                       queryVersion(config.ReleaseChannel, config.CurrentVersion, "windows",
                                    "amd64", halt));
  if (!offer) {
    quorlog::Log("debug: performUpdateCheck: no updates available");
    return Ok();
  }
  // Repeats the ready notice although nothing was fetched, so each later check still tells the
  // front end that an update is waiting.
  const auto already = [&] {
    quorlog::Logf("debug: performUpdateCheck: update already downloaded: %s",
                  offer->Version.c_str());
    notify(kNoticeUpdateReady, offer->Version);
    return Ok();
  };
  // Catches what the version comparison misses: an archive of 1.5.0-311 offered as "1.5.0" looks
  // older than its own offer, but its recorded signature matches.
  for (const kesupdate::Update& u : *updates) {
    auto record = ReadOfferRecord(u.DirectoryPath);
    if (record && record->Signature == offer->Signature) return already();
  }
  QUOR_TRY_ASSIGN_WRAP(bool downloaded, "updateAlreadyDownloaded",
                       updateAlreadyDownloaded(*offer, *updates));
  if (downloaded) return already();
  const std::string key = OutcomeKey(config, *offer);
  {
    std::lock_guard lock(OutcomesMutex());
    auto it = Outcomes().find(key);
    if (it != Outcomes().end()) {
      // nullopt means the offer was stored earlier. A remembered error is wrapped just as on its
      // first return, but sends no new notice.
      if (!it->second) return already();
      return Fail(it->second->Wrap("downloadNewUpdate"));
    }
  }

  notify(kNoticeUpdateFound, offer->Version);
  auto stored = downloadNewUpdate(config, *offer, halt);
  if (!stored) {
    // Tested first, so that a halt is neither remembered as this offer's outcome nor announced as
    // a failure.
    if (stored.error().Is(quorapperr::Halting)) return Fail(stored.error());
    // Retryable errors stay out of the map and the next check downloads again; any other error
    // stands for this offer until the process ends. The failure notice goes out in both cases.
    if (!IsRetryableDownloadError(stored.error())) {
      std::lock_guard lock(OutcomesMutex());
      Outcomes().emplace(key, stored.error());
    }
    notify(kNoticeUpdateFailed, stored.error().Text());
    return Fail(stored.error().Wrap("downloadNewUpdate"));
  }
  {
    std::lock_guard lock(OutcomesMutex());
    // The lock is not held during the download, so two tasks may finish the same offer; emplace
    // keeps whichever outcome was entered first.
    Outcomes().emplace(key, std::nullopt);
  }
  notify(kNoticeUpdateReady, offer->Version);
  return Ok();
}

UpdateCheckTask::UpdateCheckTask(AutoUpdatesConfig config, UpdateCheckInputs inputs)
    : config_(std::move(config)), in_(std::move(inputs)) {
  // Taken before the thread starts, so the first interval counts from construction and not from
  // when the thread gets to run.
  const Clock::time_point started = in_.clock->Now();
  thread_ = StartTask("update-check", [this, started] { Run(started); });
}

UpdateCheckTask::~UpdateCheckTask() { Join(); }

void UpdateCheckTask::Join() {
  // Only waits and does not close halt. The joinable test lets the destructor follow an explicit
  // Join.
  if (thread_.joinable()) thread_.join();
}

void UpdateCheckTask::Run(Clock::time_point last_check) {
  quorlog::Log("debug: CheckForUpdates: start updates check routine");
  for (;;) {
    // Intervals run from the start of one check to the start of the next: with 600 s and a check
    // that took 20 s the wait is 580 s. A check longer than the interval gives a wait of zero.
    const auto elapsed = in_.clock->Now() - last_check;
    const auto wait = std::max<Clock::duration>(
        Clock::duration::zero(),
        std::chrono::duration_cast<Clock::duration>(config_.UpdateCheckInterval) - elapsed);
    Timer timer = in_.clock->After(wait);
    // A halt that arrived during the last check ends the loop here, even if the wait is zero and
    // the timer is already due.
    if (in_.halt.stop_requested()) {
      quorlog::Log("debug: CheckForUpdates: haltChan closed");
      return;
    }
    Received<ForceUpdateCheck> got;
    if (in_.force != nullptr) {
      // The order of the tokens gives them their numbers, 0 for halt and 1 for the timer, and the
      // tests below rely on it. The branch without a hand-over must list them the same way.
      got = in_.force->ReceiveOrWake({in_.halt, timer.Token()});
    } else if (auto fired = WaitAny({in_.halt, timer.Token()})) {
      got.woke = Woke::kSignal;
      got.signal = *fired;
    }
    if (got.woke == Woke::kValue) {
      quorlog::Log("debug: CheckForUpdates: forcing check, checking for updates");
    } else if (got.woke == Woke::kSignal && got.signal == 1) {
      quorlog::Log("debug: CheckForUpdates: timeout, checking for updates");
    } else {
      quorlog::Log("debug: CheckForUpdates: haltChan closed");
      return;
    }
    // Set for forced checks too, so a forced check starts a full new interval. A failed check is
    // logged and the loop goes on.
    last_check = in_.clock->Now();
    if (auto r = performUpdateCheck(config_, in_.notify, in_.halt); !r) {
      quorlog::Logf("error: CheckForUpdates: performUpdateCheck failed: %s", r.error().c_str());
    }
  }
}

std::unique_ptr<UpdateCheckTask> CheckForUpdates(UpdateCheckInputs inputs) {
  auto config = setupUpdateCheck();
  if (!config) {
    quorlog::Log("debug: CheckForUpdates: auto-updates feature disabled");
    return nullptr;
  }
  autoUpdatesEnabled.store(true);
  return std::make_unique<UpdateCheckTask>(std::move(*config), std::move(inputs));
}

// With no task there is no receiver, and Send would wait until stop; hence the early return. While
// a check is running, Send waits until the loop comes back to receive.
bool SendForcedUpdateCheck(ForceUpdateCheckChan& force, const UpdateCheckTask* own_task,
                           std::stop_token stop) {
  if (own_task == nullptr || !autoUpdatesEnabled.load()) return false;
  return force.Send(ForceUpdateCheck{}, std::move(stop)) == SendStatus::kSent;
}

}  // namespace quor::updates
