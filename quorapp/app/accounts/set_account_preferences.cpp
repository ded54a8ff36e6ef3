// SetAccountPreferences: sets and clears account preference items on the server. Nothing
// is stored here: the new map comes back through the long poll.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/local_write.h"
#include "quorapp/app/requests.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"

#include <nlohmann/json.hpp>

namespace quor::quorapp {

namespace {

// Posts the items to set and the names to clear together in one JSON body, so one request can do
// both. SetAccountPreferences copies its arguments into the request, TransportRequest builds the
// body from them, and LocalWrite only reports the outcome to the waiting caller.
class setAccountPreferencesRequest final : public RemoteRequestOf<void> {
 public:
  setAccountPreferencesRequest(ReplyChan<void> reply, StringMap set,
                               std::optional<std::vector<std::string>> clear)
      : RemoteRequestOf(std::move(reply)),
        preferences(std::move(set)),
        clearPreferences(std::move(clear)) {}
  std::string Name() const override { return "SetAccountPreferences"; }
  bool LocalRead(const dispatch::DispatcherInternal&) override { return true; }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "set-account-preferences";
    args.Method = "POST";
    // The map becomes a JSON object: an item "a" with the value "1" gives {"a":"1"}, and an empty
    // map gives {}.
    args.JSON["SetPreferences"] = nlohmann::json(preferences);
    // An absent list travels as null, an empty one as [].
    args.JSON["ClearPreferences"] =
        clearPreferences ? nlohmann::json(*clearPreferences) : nlohmann::json(nullptr);
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal&, apptypes::HTTPResponse reply) override {
    // Success here means that the server took the change; a read of the local preferences right
    // afterwards may still give the old map.
    Reply(LocalWriteReply<void>(reply, []() -> Result<void> { return Ok(); }));
  }

 private:
  StringMap preferences;
  // Kept optional up to the body, since a plain vector could not tell an absent list from an empty
  // one.
  std::optional<std::vector<std::string>> clearPreferences;
};

}  // namespace

Result<void> quorAppImpl::SetAccountPreferences(
    const StringMap& set, const std::optional<std::vector<std::string>>& clear) {
  return SubmitRemote<setAccountPreferencesRequest>(*this, "SetAccountPreferences", [&](auto reply) {
    return new setAccountPreferencesRequest(std::move(reply), set, clear);
  });
}

}  // namespace quor::quorapp
