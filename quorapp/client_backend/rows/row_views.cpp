// The store a row answers through, and what a store without the store-side operations of
// the record views answers.

#include "quorapp/client_backend/rows/row_views.h"

#include "quorapp/client_backend/rows/rows.h"
#include "quorlib/events/backend.h"

#include <typeinfo>

namespace quor::client_backend {

namespace {

// Built on the first call and kept for the whole run, so the reference stays valid and all the
// default answers below share one error.
const Error& NoStore() {
  static const Error err = Error::New("row has no store");
  return err;
}

// The store of a row that has none: every operation fails.
class NoRowStore final : public RowStore {
 public:
  // The record view operations are not overridden here, so they fall through to the RowStore
  // defaults below, which is what makes each of them fail.
  std::string_view StorageName() const override { return {}; }
};

}  // namespace

// Gives a reference in both cases, so callers need no null check. The fallback is one static
// object shared by all rows without a store; it has no state of its own here. The row's own store
// is only borrowed, so it must outlive the use of the reference.
RowStore& StoreOf(const RowInternals& internals) {
  static NoRowStore none;
  return internals.backend != nullptr ? *internals.backend : none;
}

events::Backend& BackendOf(const RowInternals& internals) { return StoreOf(internals).AsBackend(); }

// ---- RowStore: what a store without these operations answers ----

Result<std::shared_ptr<ProfileRow>> RowStore::Profile(const AccountRow&, std::string_view) {
  // The arguments are ignored. A store that does not override one of these operations gives this
  // same error, even to a row whose store is set.
  return Fail(NoStore());
}
Result<std::shared_ptr<AccountKeyRingRow>> RowStore::LatestKeyRingRow(const AccountRow&) {
  return Fail(NoStore());
}
Result<std::shared_ptr<AccountKeyRingRow>> RowStore::AccountKeyRingRowAtTime(const AccountRow&,
                                                                             uint64_t) {
  return Fail(NoStore());
}
// Gives an error, not a negative answer: the caller learns that the question could not be decided.
Result<void> RowStore::IsMyKeyRing(const AccountKeyRingRow&) { return Fail(NoStore()); }
Result<std::shared_ptr<OrgMemberEventRow>> RowStore::LastMemberEventRow(const OrgRow&) {
  return Fail(NoStore());
}
Result<std::shared_ptr<OrgMemberEventRow>> RowStore::OrgMemberEventRowAtTime(const OrgRow&,
                                                                             BytesView, uint64_t) {
  return Fail(NoStore());
}
Result<std::shared_ptr<OrgMemberEventRow>> RowStore::LastOrgMemberEventRowAtTime(const OrgRow&,
                                                                                 uint64_t) {
  return Fail(NoStore());
}
Result<std::shared_ptr<MessageRow>> RowStore::LastMessageRow(const ChannelRow&, uint16_t) {
  return Fail(NoStore());
}
Result<std::shared_ptr<ChannelSessionKeyRow>> RowStore::LatestSessionKeyRow(const ChannelRow&) {
  return Fail(NoStore());
}
// Overloads the operation for OrgRow above. A store class that overrides just one of the two hides
// the other for calls made through that class's own type, though not for calls through RowStore.
Result<std::shared_ptr<ChannelMemberEventRow>> RowStore::LastMemberEventRow(const ChannelRow&) {
  return Fail(NoStore());
}
Result<std::shared_ptr<ChannelMemberEventRow>> RowStore::ChannelMemberEventRowAtTime(
    const ChannelRow&, BytesView, uint64_t) {
  return Fail(NoStore());
}
Result<std::shared_ptr<ChannelMemberEventRow>> RowStore::LastChannelMemberEventRowAtTime(
    const ChannelRow&, uint64_t) {
  return Fail(NoStore());
}
Result<std::shared_ptr<ChannelSessionKeyRow>> RowStore::SessionKeyRowAtTime(const ChannelRow&,
                                                                            uint64_t) {
  return Fail(NoStore());
}

}  // namespace quor::client_backend

namespace quor::client_backend {

BytesView AccountHashOf(const events::Account& account, Bytes& spare) {
  // Compares the exact dynamic type, so a class derived from AccountRow takes the slower path
  // below. On this path nothing is copied and spare is left untouched; the view points into the
  // account and is valid only while its Id lives unchanged.
  if (typeid(account) == typeid(AccountRow)) return static_cast<const AccountRow&>(account).Id;
  spare = account.GetHash();
  // The view now points into the caller's spare, so spare must outlive it and must not be reused
  // while the view is read.
  return spare;
}

}  // namespace quor::client_backend
