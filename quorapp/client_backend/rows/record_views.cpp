// The record views of the rows (events/views.h). A view operation that is a lookup by hash
// goes through the row's store as the event rules see it (RowStore::AsBackend); the others
// call the store-side operation of the same name (RowStore), whose row result is returned
// as the view. A row without a store answers every operation with an error.

#include <vector>

#include "quorapp/client_backend/rows/rows.h"
#include "quorlib/events/backend.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/signkeypair/sign.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/canonical.h"

namespace quor::client_backend {

namespace {

// One shared error object, built on first use and returned by reference; Fail is given the same
// error wherever a store operation is not provided.
const Error& NoStore() {
  static const Error err = Error::New("row has no store");
  return err;
}

// The store of a row that has none: every operation fails.
class NoRowStore final : public RowStore {
 public:
  // The sole override: the row operations stay those of RowStore, defined below, which fail with
  // NoStore.
  std::string_view StorageName() const override { return {}; }
};

// Always yields a usable reference, so callers can chain a call without testing for null. Rows
// without a store share the one static instance, which therefore must stay free of per-row state.
// The reference is not const even though the internals are, so const view methods can call store
// operations that change the store.
RowStore& StoreOf(const rowInternals& internals) {
  static NoRowStore none;
  return internals.backend != nullptr ? *internals.backend : none;
}

// Goes through StoreOf, so a null backend pointer is never dereferenced here.
events::Backend& BackendOf(const rowInternals& internals) {
  return StoreOf(internals).AsBackend();
}

// A row result as its view, the error unchanged.
template <class View, class T>
events::ViewResult<View> AsView(Result<std::shared_ptr<T>> row) {
  // The error is passed on without added text, so a caller that tests for a wrapped cause such as
  // ErrNoRows sees the same chain the store produced.
  if (!row) return Fail(row.error());
  // The row was taken by value, so its pointer can be moved out. The conversion to the view type
  // keeps the same object and shared ownership, and it compiles only if the row type derives from
  // the view.
  return std::shared_ptr<View>(std::move(*row));
}

}  // namespace

// ---- RowStore: what a store without these operations answers ----

Result<std::shared_ptr<ProfileRow>> RowStore::Profile(const AccountRow&, std::string_view) {
  // AccountRow::GetUsername treats this failure like a missing item and falls back to Email, so a
  // row without a store still has a user name.
  return Fail(NoStore());
}
Result<std::shared_ptr<AccountKeyRingRow>> RowStore::LatestKeyRingRow(const AccountRow&) {
  return Fail(NoStore());
}
Result<std::shared_ptr<AccountKeyRingRow>> RowStore::AccountKeyRingRowAtTime(const AccountRow&,
                                                                            uint64_t) {
  return Fail(NoStore());
}
// Success of this operation means the key ring belongs to the local account, so the default has to
// fail: a store that can't tell must not answer yes.
Result<void> RowStore::IsMyKeyRing(const AccountKeyRingRow&) { return Fail(NoStore()); }
Result<std::shared_ptr<OrgMemberEventRow>> RowStore::LastMemberEventRow(const OrgRow&) {
  return Fail(NoStore());
}
// The BytesView is the account id. An overriding store may use it only during the call, because
// OrgRow::OrgMemberEventAtTime passes a view of a temporary.
Result<std::shared_ptr<OrgMemberEventRow>> RowStore::OrgMemberEventRowAtTime(const OrgRow&,
                                                                            BytesView, uint64_t) {
  return Fail(NoStore());
}
Result<std::shared_ptr<OrgMemberEventRow>> RowStore::LastOrgMemberEventRowAtTime(const OrgRow&,
                                                                                uint64_t) {
  return Fail(NoStore());
}
// Callers in ChannelRow wrap this error under "LastMessageRow", so the text they return differs
// from the bare one of the other operations.
Result<std::shared_ptr<MessageRow>> RowStore::LastMessageRow(const ChannelRow&, uint16_t) {
  return Fail(NoStore());
}
Result<std::shared_ptr<ChannelSessionKeyRow>> RowStore::LatestSessionKeyRow(const ChannelRow&) {
  return Fail(NoStore());
}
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

// ---- Account ----

events::ViewResult<events::AccountKeyRing> AccountRow::AccountKeyRingAtTime(uint64_t t) const {
  // The store returns a concrete row and AsView turns it into the interface type; the other
  // queries by time below follow the same pattern.
  return AsView<events::AccountKeyRing>(StoreOf(internals_).AccountKeyRingRowAtTime(*this, t));
}

events::ViewResult<events::Server> AccountRow::GetParent() const {
  return BackendOf(internals_).FindServerByHash(Parent);
}

// Can't report an error: a failed read gives the same answer as an absent item. Only failure leads
// to Email, so a stored item with empty content gives an empty name.
std::string AccountRow::GetUsername() const {
  Result<std::shared_ptr<ProfileRow>> item = StoreOf(internals_).Profile(*this, "username");
  if (item) return (*item)->Content;
  return Email;  // no such item, or it could not be read
}

events::ViewResult<events::AccountKeyRing> AccountRow::LatestKeyRing() const {
  return AsView<events::AccountKeyRing>(StoreOf(internals_).LatestKeyRingRow(*this));
}

// ---- AccountKeyRing ----

events::ViewResult<events::Account> AccountKeyRingRow::GetParent() const {
  return BackendOf(internals_).FindAccountByHash(Parent);
}

// A void result has no row to convert, so the store's answer is returned directly, without AsView.
Result<void> AccountKeyRingRow::IsMyKeyRing() const { return StoreOf(internals_).IsMyKeyRing(*this); }

Result<void> AccountKeyRingRow::VerifySignature(std::span<const Bytes> signed_parts,
                                                BytesView signature) const {
  // A span of Bytes can't be converted to a span of BytesView, so a vector of views is built. The
  // views borrow from signed_parts and copy no content. Their order is kept, and it matters,
  // because the signature covers the joined string.
  std::vector<BytesView> parts(signed_parts.begin(), signed_parts.end());
  Result<void> result = signkeypair::SignVerifyDetached(
      Sig_public_key, util::JoinStringToBeSigned(std::span<const BytesView>(parts)), signature,
      types::EventSignatureContext);
  // Logs both outcomes, with "<nil>" standing for success. Logging does not replace the check: a
  // failed verification is still returned, and the caller must act on it.
  quorlog::Logf("SignVerifyDetached result: %s", result ? "<nil>" : result.error().c_str());
  return result;
}

// ---- Org ----

events::ViewResult<events::AccountKeyRing> OrgRow::GetAuthorKeyRing() const {
  return BackendOf(internals_).FindAccountKeyRingByHash(Author_keyring);
}

// The row has no server column, so the path is Author, then that account, then the account's
// Parent. An error in the first lookup ends the call before the second.
events::ViewResult<events::Server> OrgRow::GetParent() const {
  QUOR_TRY_ASSIGN(std::shared_ptr<events::Account> author,
                  BackendOf(internals_).FindAccountByHash(Author));
  return author->GetParent();
}

// LastMemberEventRow is overloaded on the row type. Passing an OrgRow selects the organisation's
// member events, while ChannelRow::LastMemberEvent reaches the channel overload with the same
// name.
events::ViewResult<events::OrgMemberEvent> OrgRow::LastMemberEvent() const {
  return AsView<events::OrgMemberEvent>(StoreOf(internals_).LastMemberEventRow(*this));
}

events::ViewResult<events::OrgMemberEvent> OrgRow::LastOrgMemberEventAtTime(uint64_t t) const {
  return AsView<events::OrgMemberEvent>(StoreOf(internals_).LastOrgMemberEventRowAtTime(*this, t));
}

events::ViewResult<events::OrgMemberEvent> OrgRow::OrgMemberEventAtTime(
    const events::Account& account, uint64_t t) const {
  // The Bytes returned by GetHash is a temporary that lasts until the end of this full expression,
  // which covers the store call. Splitting the statement and keeping only a view of the hash would
  // leave that view dangling.
  return AsView<events::OrgMemberEvent>(
      StoreOf(internals_).OrgMemberEventRowAtTime(*this, account.GetHash(), t));
}

events::ViewResult<events::Org> OrgMemberEventRow::GetParent() const {
  return BackendOf(internals_).FindOrgByHash(Parent);
}

// ---- Channel ----

events::ViewResult<events::ChannelMemberEvent> ChannelRow::ChannelMemberEventAtTime(
    const events::Account& account, uint64_t t) const {
  // As with the organisation query, the temporary hash is valid only until the store call returns.
  return AsView<events::ChannelMemberEvent>(
      StoreOf(internals_).ChannelMemberEventRowAtTime(*this, account.GetHash(), t));
}

events::ViewResult<events::AccountKeyRing> ChannelRow::GetAuthorKeyRing() const {
  return BackendOf(internals_).FindAccountKeyRingByHash(Author_keyring);
}

events::ViewResult<events::Org> ChannelRow::GetParent() const {
  return BackendOf(internals_).FindOrgByHash(Parent);
}

// Gives no account to the store, so the result is the channel's latest change of membership up to
// t, whichever member it concerns.
events::ViewResult<events::ChannelMemberEvent> ChannelRow::LastChannelMemberEventAtTime(
    uint64_t t) const {
  return AsView<events::ChannelMemberEvent>(
      StoreOf(internals_).LastChannelMemberEventRowAtTime(*this, t));
}

events::ViewResult<events::ChannelSessionKey> ChannelRow::SessionKeyAtTime(uint64_t t) const {
  return AsView<events::ChannelSessionKey>(StoreOf(internals_).SessionKeyRowAtTime(*this, t));
}

events::ViewResult<events::ChannelMemberEvent> ChannelRow::LastMemberEvent() const {
  return AsView<events::ChannelMemberEvent>(StoreOf(internals_).LastMemberEventRow(*this));
}

events::ViewResult<events::ChannelSessionKey> ChannelRow::LatestSessionKey() const {
  return AsView<events::ChannelSessionKey>(StoreOf(internals_).LatestSessionKeyRow(*this));
}

// The wrapping macro returns early on error, adding "LastMessageRow" as context, so the row is
// read only when one was found. The cast matches the 16-bit category parameter of the store
// operation.
Result<uint64_t> ChannelRow::LastMessageCreationTime(events::MessageCategory category) const {
  QUOR_TRY_ASSIGN_WRAP(std::shared_ptr<MessageRow> row, "LastMessageRow",
                       StoreOf(internals_).LastMessageRow(*this, static_cast<uint16_t>(category)));
  return row->Creation_time;
}

// Repeats the lookup rather than sharing one with LastMessageCreationTime, so two successive calls
// may describe different messages if a newer one is stored between them.
Result<Bytes> ChannelRow::LastMessageHash(events::MessageCategory category) const {
  QUOR_TRY_ASSIGN_WRAP(std::shared_ptr<MessageRow> row, "LastMessageRow",
                       StoreOf(internals_).LastMessageRow(*this, static_cast<uint16_t>(category)));
  return row->Id;
}

// ---- Channel member events, session keys, retention policies ----

events::ViewResult<events::Channel> ChannelMemberEventRow::GetParent() const {
  return BackendOf(internals_).FindChannelByHash(Parent);
}

// Author_keyring names the exact key ring recorded in the event, which need not be the author's
// newest one.
events::ViewResult<events::AccountKeyRing> ChannelSessionKeyRow::GetAuthorKeyRing() const {
  return BackendOf(internals_).FindAccountKeyRingByHash(Author_keyring);
}

events::ViewResult<events::Channel> ChannelSessionKeyRow::GetParent() const {
  return BackendOf(internals_).FindChannelByHash(Parent);
}

// Parent is a session key id here, unlike in the member event and session key rows, where it is
// the channel id. Passing it to FindChannelByHash would look up the wrong kind of record, so the
// key is fetched first and asked for its own parent.
events::ViewResult<events::Channel> ChannelRetentionPolicyRow::GetParent() const {
  QUOR_TRY_ASSIGN(std::shared_ptr<events::ChannelSessionKey> key,
                  BackendOf(internals_).FindChannelSessionKeyByHash(Parent));
  return key->GetParent();
}

}  // namespace quor::client_backend
