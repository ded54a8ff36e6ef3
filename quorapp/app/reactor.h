#pragma once

// The preference reactor of an open account: watches what the store commits and carries
// out the two organisation preferences an administrator can set for this device to act on:
// "auto-accept-join-requests" (accept every join request, or those whose requester's user
// name is an e-mail address at a listed domain) and "auto-add-to-channels" (add each new
// organisation member to the listed channels). It acts through the ordinary membership
// operations, with member state "m".
//
// One task per open account, from the opening until the object's halt (a pause does not
// stop it). Items of its queue are handled one at a time: row batches (join requests and
// organisation member events) and notice 20 (organisation preferences stored), which makes
// it scan the stored join requests again. Every failure is logged and the reactor goes on;
// nothing is retried and nothing reaches the front end.
//
// Its queue has no fixed capacity: the reactor waits for the remote requests it makes,
// whose commits feed that very queue through the store's fan-out, so a bounded queue could
// stop the store and the reactor at once.

#include "quorapp/app/app.h"
#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/txmanager/notify_info.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quor::quorapp {

inline constexpr std::string_view kAutoAcceptJoinRequests = "auto-accept-join-requests";

// Room in the reactor's queue: no fixed bound (see above).
inline constexpr size_t kReactorQueueCapacity = SIZE_MAX;

// The membership operations the reactor calls; the application object provides them.
class MemberAdder {
 public:
  virtual ~MemberAdder() = default;
  virtual Result<void> OrgAddMember(const Bytes& org_id, const Bytes& member_account_id,
                                    uint8_t state) = 0;
  virtual Result<void> ChannelAddMember(const Bytes& org_id, const Bytes& channel_id,
                                        const Bytes& member_account_id, uint8_t state) = 0;
};

// The application object's own operations as a MemberAdder.
class QuorAppMembers final : public MemberAdder {
 public:
  explicit QuorAppMembers(QuorApp& app) : app_(app) {}
  Result<void> OrgAddMember(const Bytes& org_id, const Bytes& member_account_id,
                            uint8_t state) override {
    return app_.OrgAddMember(org_id, member_account_id, state);
  }
  Result<void> ChannelAddMember(const Bytes& org_id, const Bytes& channel_id,
                                const Bytes& member_account_id, uint8_t state) override {
    return app_.ChannelAddMember(org_id, channel_id, member_account_id, state);
  }

 private:
  QuorApp& app_;
};

class PreferenceReactor {
 public:
  PreferenceReactor(std::shared_ptr<client_backend::ClientBackend> backend, MemberAdder& members)
      : backend_(std::move(backend)), members_(members) {}

  // The task: reactToStoredData once, then every item of `queue` until `halt`; then closes
  // the queue, so that the store's fan-out skips it from then on.
  void Run(std::stop_token halt, client_backend::NotificationQueue& queue);

  // Handles one item of the queue.
  void React(const client_backend::Notification& item);
  // Every organisation's pending join requests, by its preferences.
  void reactToStoredData();
  void reactToStoredDataForOrg(BytesView org);
  Result<void> reactToOJR(const client_backend::OrgJoinRequestRow& row);
  // Whether the preference value accepts a join request of `requester`. Errors:
  // "Reactor: FindAccountByHash failed: %s", "error: Reactor: Error parsing %s auto accept
  // join request: %s".
  Result<bool> shouldAcceptOJR(const std::string& value, BytesView requester);
  Result<void> reactToOME(const client_backend::OrgMemberEventRow& row);
  Result<void> autoAddToChannels(const client_backend::OrgMemberEventRow& row,
                                 const std::string& pref);

 private:
  std::shared_ptr<client_backend::ClientBackend> backend_;
  MemberAdder& members_;
};

// True when `username` is an e-mail address whose domain (lower-cased) equals one of
// `domains` lower-cased. Logs why a user name is not taken; never fails.
bool domainMatch(const std::vector<std::string>& domains, std::string_view username);

// Logs "Reactor: starting" and runs the reactor over `queue` on the calling task until
// `halt` (see PreferenceReactor::Run).
void StartReactor(std::stop_token halt, std::shared_ptr<client_backend::NotificationQueue> queue,
                  std::shared_ptr<client_backend::ClientBackend> backend, MemberAdder& members);

}  // namespace quor::quorapp
