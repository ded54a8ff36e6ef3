// SetProfile: one item of the own account's profile, sent as a signed profile event and
// stored as it was built once the server has it. The item "username" is refused: the user
// name changes only with ChangeUsername, which the server confirms with the account's
// password; set here it would rename the account locally alone.

#include "quorapp/app_impl.h"
#include "quorapp/construct/construct.h"
#include "quorapp/local_write.h"
#include "quorapp/quorapphttp/transport/http_task_args.h"
#include "quorapp/requests.h"
#include "quorlib/quorlog/log.h"

#include <optional>

namespace quor::quorapp {

namespace {

class setProfileRequest final : public RemoteRequestOf<void> {
 public:
  setProfileRequest(ReplyChan<void> reply, std::string name, Bytes value)
      : RemoteRequestOf(std::move(reply)), item(std::move(name)), content(std::move(value)) {}
  std::string Name() const override { return "SetProfile"; }

  bool LocalRead(const dispatch::DispatcherInternal& internal) override {
    Result<events::Event> built = construct::ProfileEvent(*internal.Backend, item, content);
    if (!built) {
      Reply(Fail(built.error()));
      return false;
    }
    event = std::move(*built);
    return true;
  }

  Result<apptypes::HTTPResponse> TransportRequest(
      const dispatch::DispatcherInternal& internal) override {
    transport::HTTPTaskArgs args;
    args.API = "set-profile";
    args.Method = "POST";
    args.Event = &*event;
    args.Backend = internal.Backend.get();
    return internal.Transporter->NewForegroundTask(args);
  }

  void LocalWrite(const dispatch::DispatcherInternal& internal,
                  apptypes::HTTPResponse reply) override {
    Reply(LocalWriteReply<void>(reply, [&] { return StoreBuiltEvent(internal, *event); }));
  }

 private:
  std::string item;
  Bytes content;
  std::optional<events::Event> event;  // set by LocalRead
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
