// The lookups of events::Backend: the stored rows handed out as record views. The row types
// implement the views; a row is its own view.

#include <type_traits>

#include "quorapp/client_backend/client_backend.h"
#include "quorapp/client_backend/type_name.h"

namespace quor::client_backend {
namespace {

// Hands out the row object itself under its view interface: the view shares ownership with the row
// and no record is copied. A failed lookup passes its error on.
template <class View, class T>
events::ViewResult<View> AsView(Result<std::shared_ptr<T>> row) {
  if (!row) return Fail(row.error());
  // Decided at compile time for each row type: a T that derives from View converts implicitly, and
  // the run-time cast is compiled only for a T that does not.
  if constexpr (std::is_convertible_v<T*, View*>) {
    return std::shared_ptr<View>(std::move(*row));
  } else {
    // The cast works on a copy of the pointer, so *row stays set for the error text below.
    if (auto view = std::dynamic_pointer_cast<View>(*row)) return view;
    // TypeNameOf applies typeid to the referenced object, so the text names the row's dynamic type
    // rather than T.
    return Failf("%s is no record view", TypeNameOf(**row).c_str());
  }
}

}  // namespace

// The lookups from here on share one shape: the row finder reads and reports errors, and AsView
// only changes the type.
events::ViewResult<events::Account> ClientBackend::FindAccountByHash(BytesView hash) {
  return AsView<events::Account>(FindAccountRowByHash(hash));
}
events::ViewResult<events::AccountKeyRing> ClientBackend::FindAccountKeyRingByHash(BytesView hash) {
  return AsView<events::AccountKeyRing>(FindAccountKeyRingRowByHash(hash));
}
events::ViewResult<events::Channel> ClientBackend::FindChannelByHash(BytesView hash) {
  return AsView<events::Channel>(FindChannelRowByHash(hash));
}
events::ViewResult<events::ChannelMemberEvent> ClientBackend::FindChannelMemberEventByHash(
    BytesView hash) {
  return AsView<events::ChannelMemberEvent>(FindChannelMemberEventRowByHash(hash));
}
events::ViewResult<events::ChannelSessionKey> ClientBackend::FindChannelSessionKeyByHash(
    BytesView hash) {
  return AsView<events::ChannelSessionKey>(FindChannelSessionKeyRowByHash(hash));
}
// A message is looked up by two hashes, its own and its channel's; both go to the row finder
// unchanged.
events::ViewResult<events::Message> ClientBackend::FindMessageByHash(BytesView hash,
                                                                     BytesView channel_hash) {
  return AsView<events::Message>(FindMessageRowByHash(hash, channel_hash));
}
events::ViewResult<events::Org> ClientBackend::FindOrgByHash(BytesView hash) {
  return AsView<events::Org>(FindOrgRowByHash(hash));
}
events::ViewResult<events::OrgMemberEvent> ClientBackend::FindOrgMemberEventByHash(BytesView hash) {
  return AsView<events::OrgMemberEvent>(FindOrgMemberEventRowByHash(hash));
}
events::ViewResult<events::Server> ClientBackend::FindServerByHash(BytesView hash) {
  return AsView<events::Server>(FindServerRowByHash(hash));
}
events::ViewResult<events::ChannelRetentionPolicy> ClientBackend::FindChannelRetentionPolicyByHash(
    BytesView hash) {
  return AsView<events::ChannelRetentionPolicy>(FindChannelRetentionPolicyRowByHash(hash));
}

}  // namespace quor::client_backend
