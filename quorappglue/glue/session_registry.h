#pragma once

// The sessions of the front end. A session is one application object (QuorApp) and, once an
// account method has stored it, the receive side of the object's notification queue, kept
// under a session number. Number 0 is the local-only session that "Config" makes; numbers
// from 1 are made by "NewSession". Sessions are never removed and their objects never
// stopped: they live until the process ends.
//
// One lock guards the sessions, the last number handed out, the configuration text and
// every session's queue. Lookups hold it shared for the lookup only, registrations and
// stores exclusively for the store only; making an application object (which opens files
// and starts tasks) runs outside it.

#include "quorapp/app/app.h"
#include "quorappglue/glue/call_context.h"
#include "quorappglue/glue/view_records.h"
#include "quorlib/quorerr/error.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::glue {

// quorGlue: a session's application object and the conversions of its rows into view
// records. The conversions keep no state and may run on many tasks at once; each that
// calls an operation of the object fails with that operation's error, unchanged.
class QuorGlue {
 public:
  explicit QuorGlue(std::shared_ptr<quorapp::QuorApp> app) : app_(std::move(app)) {}

  quorapp::QuorApp& app() const { return *app_; }

  Result<view::Channel> channelFromRow(const client_backend::ChannelRow& row) const;
  Result<view::ChannelMember> channelMemberFromRow(
      const client_backend::ChannelMemberEventRow& row) const;
  Result<view::OrgMember> orgMemberFromRow(const client_backend::OrgMemberEventRow& row) const;
  view::Org orgFromRow(const client_backend::OrgRow& row) const;
  // With `check_approval`, "unapproved" is false when the requester appears anywhere in the
  // organisation's member history; without it, always true.
  Result<view::OrgJoinRequest> ojrFromRow(const client_backend::OrgJoinRequestRow& row,
                                          bool check_approval) const;
  Result<view::Peer> peerFromRow(const client_backend::AccountKeyRingRow& row) const;
  Result<view::Verification> verificationFromRow(
      const client_backend::PeerKeyRingVerificationRow& row) const;
  view::Profile profileFromRow(const client_backend::ProfileRow& row) const;
  view::HWM hwmFromRow(const client_backend::ChannelHWMRow& row) const;
  view::IntegrationProfile integrationProfileFromRow(
      const client_backend::IntegrationProfileRow& row) const;
  // Fails when the body cannot be read or its attachment list is not base64. An attachment
  // list that is not JSON loses the attachments (logged); an entry without an attachment id
  // is left out (logged): it could be neither downloaded nor cancelled.
  Result<view::Message> regularMessageFromRow(const client_backend::MessageRow& row) const;
  // The same record viewing the row, which must outlive it: for writing it at once.
  Result<view::StoredMessage> storedMessageFromRow(const client_backend::MessageRow& row) const;
  Result<view::ChannelMessage> channelMessageFromRow(
      const client_backend::ChannelNameRow& row) const;
  view::MessageDeletion messageDeletionFromRow(const client_backend::MessageDeletionRow& row) const;
  view::ChannelSessionKey channelSessionKeyFromRow(
      const client_backend::ChannelSessionKeyRow& row) const;
  view::ChannelSessionKeyShare channelSessionKeyShareFromRow(
      const client_backend::ChannelSessionKeyShareRow& row) const;

 private:
  std::shared_ptr<quorapp::QuorApp> app_;
};

// One entry of the registry.
class Session {
 public:
  explicit Session(std::shared_ptr<quorapp::QuorApp> app) : glue_(std::move(app)) {}
  const QuorGlue& Glue() const { return glue_; }

 private:
  friend class SessionRegistry;
  const QuorGlue glue_;
  quorapp::NotifyChan notifier_;  // guarded by the registry's lock
};

// The application object of a call's session: for the methods whose record carries a
// session number, which the session check has found before the method runs.
inline quorapp::QuorApp& App(const CallContext& ctx) { return ctx.session->Glue().app(); }

// Makes the application object of a new session, after the configuration has been
// written to the registry: the account secret storage and QuorApp's New in the program,
// a fake in tests.
using AppMaker = std::function<Result<std::shared_ptr<quorapp::QuorApp>>()>;

// Names the log directory: log_rotation::SetLogdir in the program (only its first call
// counts), a recorder in tests.
using LogdirSetter = std::function<void(std::string_view dir)>;

class SessionRegistry final : public SessionLookup {
 public:
  explicit SessionRegistry(AppMaker maker, LogdirSetter set_logdir = DefaultLogdirSetter())
      : maker_(std::move(maker)), set_logdir_(std::move(set_logdir)) {}
  static LogdirSetter DefaultLogdirSetter();

  Session* Find(int64_t id) const override;

  // "Config": stores `config_text` (the JSON object of the configuration keys), then makes
  // a session with it and registers it as session 0, replacing the earlier one (which is
  // not stopped). On failure logs "Error <text>" and returns the error; session 0 keeps its
  // earlier object.
  Result<void> Config(std::string config_text);
  // The same for a configuration text made from `values` (its keys and their texts, in
  // order), whose texts are taken over rather than decoded again from the text.
  Result<void> Config(std::string config_text,
                      std::vector<std::pair<std::string_view, std::string>> values);
  // "NewSession": makes a session with the stored configuration text and registers it under
  // the next number, which it returns. A failure uses no number; before any "Config" it is
  // "unexpected end of JSON input".
  Result<int64_t> NewSession();

  // Stores `queue` as the session's notification queue, replacing an earlier one, and wakes
  // the readers waiting for one.
  void SetNotifier(Session& session, quorapp::NotifyChan queue);
  // The session's queue; waits until one is stored. nullopt when `stop` is requested first.
  std::optional<quorapp::NotifyChan> WaitNotifier(const Session& session, std::stop_token stop);

 private:
  // newQuorGlue: decodes the configuration text, writes every key to the configuration
  // registry (a key left out as the empty text), names the log directory, and makes the
  // application object.
  Result<std::shared_ptr<quorapp::QuorApp>> newQuorGlue(const std::string& config_text);
  // The end of newQuorGlue, once the registry holds the keys: the log directory and the
  // application object.
  Result<std::shared_ptr<quorapp::QuorApp>> makeApp();
  // The end of "Config": session 0 from `app`, or its error logged and returned.
  Result<void> installSession0(Result<std::shared_ptr<quorapp::QuorApp>> app);

  const AppMaker maker_;
  const LogdirSetter set_logdir_;
  mutable std::shared_mutex mu_;
  std::condition_variable_any notifier_stored_;
  std::map<int64_t, std::unique_ptr<Session>> sessions_;  // guarded by mu_
  // Sessions 0 that a later "Config" replaced: kept, since a method may still hold them.
  std::vector<std::unique_ptr<Session>> replaced_;        // guarded by mu_
  int64_t lastSessionID_ = 0;                              // guarded by mu_
  std::string config_;                                     // guarded by mu_
};

// The keys of the configuration text, in order.
inline constexpr const char* kConfigKeys[] = {
    "QuorServHost",          "QuorServPort",         "QuorLocalDatabaseDir",
    "QuorLocalSchemaDir",    "QuorLocalAttachmentDir", "QuorUseTLS",
    "QuorCurrentVersion",    "QuorUpdateCheckIntervalSecs", "QuorUpdateSignPublicKey",
    "QuorReleaseChannel"};

}  // namespace quor::glue
