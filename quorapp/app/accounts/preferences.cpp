// AccountPreferences, IsMutedByPreferences and EnumerateIntegrationProfiles: local
// requests over the store's copies of what the server sends with its poll replies.

#include "quorapp/client_backend/preferences/preferences.h"

#include "quorapp/app/app_impl.h"
#include "quorapp/app/requests.h"
#include "quorapp/client_backend/type_name.h"
#include "quorlib/preferences/preferences.h"
#include "quorlib/quorlog/log.h"

namespace quor::quorapp {

namespace {

using PreferenceMap = client_backend::preferences::PreferenceMap;

// The account preferences, or "<name>: tx.AccountPreferences failed: <cause>".
Result<PreferenceMap> ReadPreferences(const dispatch::DispatcherInternal& internal,
                                      std::string_view name) {
  Result<PreferenceMap> prefs = client_backend::preferences::AccountPreferences(*internal.Backend);
  if (!prefs) {
    // A string_view need not end in a NUL, so its length is passed as the precision of %.*s, which
    // must be an int.
    return Fail(prefs.error().WithText(Sprintf("%.*s: tx.AccountPreferences failed: %s",
                                               static_cast<int>(name.size()), name.data(),
                                               prefs.error().c_str())));
  }
  return prefs;
}

// Passes the result of ReadPreferences on as it is, so the caller gets either the whole map or the
// error text with this operation's name in front.
class accountPreferencesRequest final : public LocalRequestOf<StringMap> {
 public:
  using LocalRequestOf::LocalRequestOf;
  std::string Name() const override { return "AccountPreferences"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    Reply(ReadPreferences(internal, Name()));
  }
};

// Decides from the account preferences alone: no organisation preferences and no channel or sender
// rows are read. The three ids serve only as keys for the judgement.
class isMutedByPreferencesRequest final : public LocalRequestOf<bool> {
 public:
  // Takes the ids by value, because the submitting call can return on a halt while the request
  // still exists; references to the caller's arguments could then dangle.
  isMutedByPreferencesRequest(ReplyChan<bool> reply, Bytes org, Bytes channel, Bytes sender)
      : LocalRequestOf(std::move(reply)),
        orgHashID(std::move(org)),
        channelHashID(std::move(channel)),
        senderHashID(std::move(sender)) {}
  std::string Name() const override { return "IsMutedByPreferences"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    Result<PreferenceMap> prefs = ReadPreferences(internal, Name());
    // An unreadable store is answered as an error, not as false, so that a caller cannot mistake
    // it for "not muted".
    if (!prefs) return Reply(Fail(prefs.error()));
    Reply(preferences::IsMutedByPreferences(*prefs, orgHashID, channelHashID, senderHashID));
  }

 private:
  Bytes orgHashID, channelHashID, senderHashID;
};

// Reads the profile rows through the store's generic row interface and narrows each one to its own
// type before replying.
class enumerateIntegrationProfilesRequest final
    : public LocalRequestOf<RowList<client_backend::IntegrationProfileRow>> {
 public:
  using LocalRequestOf::LocalRequestOf;
  std::string Name() const override { return "EnumerateIntegrationProfiles"; }
  void Run(const dispatch::DispatcherInternal& internal) override {
    // The factory supplies an empty row object for the store to fill, and its type tells the store
    // what to read. Ordering by rowid keeps the list in the same order from call to call; the
    // empty list means that the clause has no values to bind.
    auto rows = internal.Backend->EnumerateRowsSimple(
        [] { return std::make_shared<client_backend::IntegrationProfileRow>(); },
        "order by rowid asc", {});
    if (!rows) return Reply(Fail(rows.error().Wrap(Name())));
    RowList<client_backend::IntegrationProfileRow> profiles;
    profiles.reserve(rows->size());
    for (std::shared_ptr<client_backend::Row>& row : *rows) {
      auto profile = std::dynamic_pointer_cast<client_backend::IntegrationProfileRow>(row);
      // A null cast means that the row is of another type. It is logged and left out and the loop
      // goes on, so the reply can be shorter than what the store returned: three rows with one of
      // a wrong type give two profiles and no error.
      if (!profile) {
        quorlog::Logf("error: %s failed: Got the wrong type of row: %s", Name().c_str(),
                      client_backend::TypeNameOf(*row).c_str());
        continue;
      }
      // The cast made a second owner of the row; moving it into the list avoids one more reference
      // count change.
      profiles.push_back(std::move(profile));
    }
    Reply(std::move(profiles));
  }
};

}  // namespace

Result<StringMap> quorAppImpl::AccountPreferences() {
  return SubmitLocal<accountPreferencesRequest>(*this, "AccountPreferences", [](auto reply) {
    return new accountPreferencesRequest(std::move(reply));
  });
}

Result<bool> quorAppImpl::IsMutedByPreferences(const Bytes& org_id, const Bytes& channel_id,
                                               const Bytes& sender_id) {
  // The lambda captures the ids by reference, and the copies are made when the constructor's
  // by-value parameters are filled.
  return SubmitLocal<isMutedByPreferencesRequest>(*this, "IsMutedByPreferences", [&](auto reply) {
    return new isMutedByPreferencesRequest(std::move(reply), org_id, channel_id, sender_id);
  });
}

Result<RowList<client_backend::IntegrationProfileRow>> quorAppImpl::EnumerateIntegrationProfiles() {
  return SubmitLocal<enumerateIntegrationProfilesRequest>(
      *this, "EnumerateIntegrationProfiles",
      [](auto reply) { return new enumerateIntegrationProfilesRequest(std::move(reply)); });
}

}  // namespace quor::quorapp
