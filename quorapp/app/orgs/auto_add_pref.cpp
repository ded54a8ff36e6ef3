// AutoAddToChannelsPref: the channel ids an auto-add preference text names. The text is
// only read back for the front end: its signature is not checked here (the store checks
// the preference when it takes it from the server).

#include "quorapp/app/app_impl.h"
#include "quorapp/app/orgs/auto_add_text.h"
#include "quorapp/client_backend/type_name.h"
#include "quorlib/events/auto_add_to_channel.h"
#include "quorlib/events/serialize.h"
#include "quorlib/util/idtext.h"

namespace quor::quorapp {

std::string PaddedBase32(BytesView data) {
  std::string text = util::UserStrFromID(data);
  while (text.size() % 8 != 0) text.push_back('=');
  return text;
}

Result<std::vector<Bytes>> quorAppImpl::AutoAddToChannelsPref(const std::string& pref) {
  auto bytes = util::IDFromUserStr(pref);
  if (!bytes) return Fail(bytes.error().Wrap("base32.Decode"));
  std::shared_ptr<client_backend::ClientBackend> store;  // none before an account is open
  if (auto open = backendFor("AutoAddToChannelsPref")) store = *open;
  auto event = events::DeserializeEvent(*bytes, store.get());
  if (!event) return Fail(event.error().Wrap("DeserializeEvent"));
  const auto* part = event->As<events::EventPartAutoAddToChannel>();
  if (part == nullptr) {
    return Failf("Unexpected Event-Type: %s",
                 client_backend::TypeNameOf(*event->MainPart).c_str());
  }
  return part->ChannelHashIDs;
}

}  // namespace quor::quorapp
