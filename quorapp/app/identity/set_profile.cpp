// SetProfile: one item of the own account's profile, sent as a signed profile event and
// stored as it was built once the server has it. The item "username" is refused: the user
// name changes only with ChangeUsername, which the server confirms with the account's
// password; set here it would rename the account locally alone.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/event_request.h"
#include "quorapp/construct/construct.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

class setProfileRequest final : public oneEventRequest {
 public:
  setProfileRequest(ReplyChan<void> reply, std::string name, Bytes value)
      : oneEventRequest(std::move(reply), "set-profile"),
        item(std::move(name)),
        content(std::move(value)) {}
  std::string Name() const override { return "SetProfile"; }

 private:
  Result<events::Event> Build(const dispatch::DispatcherInternal& internal) override {
    return construct::ProfileEvent(*internal.Backend, item, content);
  }
  Result<void> Store(const dispatch::DispatcherInternal& internal,
                     apptypes::HTTPResponse&) override {
    return StoreBuiltEvent(internal, *event);
  }

  std::string item;
  Bytes content;
};

}  // namespace

Result<void> quorAppImpl::SetProfile(const std::string& item, const Bytes& content) {
  if (item == "username") {
    return Fail("SetProfile: the item username is changed with ChangeUsername");
  }
  quorlog::Logf("debug: %s: setting '%s'", "SetProfile", item.c_str());
  Result<void> set = SubmitRemote<setProfileRequest>(*this, "SetProfile", [&](auto reply) {
    return new setProfileRequest(std::move(reply), item, content);
  });
  if (!set) {
    quorlog::Logf("error: %s: setting '%s': %s", "SetProfile", item.c_str(), set.error().c_str());
    return set;
  }
  quorlog::Logf("debug: %s: setting '%s': successful", "SetProfile", item.c_str());
  return set;
}

}  // namespace quor::quorapp
