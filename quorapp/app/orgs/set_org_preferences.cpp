// SetOrgPreferences: sets and clears preference items of an organisation on the server.
// Nothing is stored here: the new map comes back through the long poll.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"

#include <nlohmann/json.hpp>

namespace quor::quorapp {

namespace {

// Sends entries to set and names to clear for one organisation in a single POST. LocalRead looks
// up the organisation's row just for its server hint, and answers with an error if that lookup
// fails. TransportRequest puts the hash, the hint and both changes into the task arguments, and
// LocalWrite turns the reply into the caller's result.
class setOrgPreferencesRequest final : public RemoteRequestOf<void> {
 public:
  setOrgPreferencesRequest(ReplyChan<void> reply, Bytes org, StringMap set,
                           std::vector<std::string> clear)
      : RemoteRequestOf(std::move(reply)),
        orgHashID(std::move(org)),
        preferences(std::move(set)),
        clearPreferences(std::move(clear)) {}
  std::string Name() const override { return "SetOrgPreferences"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    auto org = internal.Backend->FindOrgRowByHash(orgHashID);
    if (!org) {
      Reply(Fail(org.error().Wrap("FindOrgByHash")));
      return false;
    }
    orgServerHint = (*org)->Server_hint;
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "set-org-preferences";
    args.Method = "POST";
    args.OrgHashID = orgHashID;
    args.OrgServerHint = orgServerHint;
    // An absent or empty map or list travels as null.
    args.JSON["SetPreferences"] =
        preferences.empty() ? nlohmann::json(nullptr) : nlohmann::json(preferences);
    // Both names are in the JSON even when there is nothing for one of them. Setting "a" to "1"
    // and clearing nothing sends that one entry under SetPreferences and null under
    // ClearPreferences, where a plain conversion would give an empty list.
    args.JSON["ClearPreferences"] =
        clearPreferences.empty() ? nlohmann::json(nullptr) : nlohmann::json(clearPreferences);
    // This lends a plain pointer without a share in the ownership, so the backend has to stay
    // alive through the call below.
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, []() -> Result<void> { return Ok(); }));
  }

 private:
  Bytes orgHashID, orgServerHint;
  StringMap preferences;
  std::vector<std::string> clearPreferences;
};

}  // namespace

Result<void> quorAppImpl::SetOrgPreferences(const Bytes& org_id, const StringMap& set,
                                            const std::vector<std::string>& clear) {
  return SubmitRemote<setOrgPreferencesRequest>(*this, "SetOrgPreferences", [&](auto reply) {
    // The constructor takes the map and the list by value, so the request works on its own copies
    // and not on the caller's references.
    return new setOrgPreferencesRequest(std::move(reply), org_id, set, clear);
  });
}

}  // namespace quor::quorapp
