// OrgPreferences: an organisation's preference items as the store holds them (the server
// sends them with its poll replies); none is an empty map.

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"
#include "quorapp/client_backend/preferences/preferences.h"

namespace quor::quorapp {

namespace {

class orgPreferencesRequest final : public LocalRequestOf<StringMap> {
 public:
  orgPreferencesRequest(ReplyChan<StringMap> reply, Bytes org)
      : LocalRequestOf(std::move(reply)), orgHashID(std::move(org)) {}
  std::string Name() const override { return "OrgPreferences"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    auto prefs = client_backend::preferences::OrgPreferences(*internal.Backend, orgHashID);
    if (!prefs) {
      return Reply(Fail(prefs.error().WithText(
          Sprintf("%s: tx.OrgPreferences failed: %s", Name().c_str(), prefs.error().c_str()))));
    }
    Reply(std::move(*prefs));
  }

 private:
  Bytes orgHashID;
};

}  // namespace

Result<StringMap> quorAppImpl::OrgPreferences(const Bytes& org_id) {
  return SubmitLocal<orgPreferencesRequest>(*this, "OrgPreferences", [&](auto reply) {
    return new orgPreferencesRequest(std::move(reply), org_id);
  });
}

}  // namespace quor::quorapp
