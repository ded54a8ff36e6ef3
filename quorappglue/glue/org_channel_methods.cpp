/*
 * Turns organisation and channel calls into operations on the session's QuorApp, and the results
 * into JSON replies. A Run converts its text ids with idFromStr, checks what it can locally, then
 * calls App(ctx); a failed step leaves Run early, so the reply is built from a successful result.
 * Calls that change membership, retention or keys answer StateChanged(), creating a channel
 * answers its id, and reads answer the data. AddOrgChannelMethods binds the argument types to
 * their method names, and nothing is kept here between calls.
 */
#include "quorappglue/glue/org_channel_methods.h"

#include "quorappglue/glue/session_registry.h"
#include "quorappglue/glue/view_records.h"
#include "quorlib/quorerr/no_rows.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace quor::glue {
namespace {

// The member-state letter: the first byte of the text, which must be there. The letter
// itself is judged by the operation and the server.
Result<uint8_t> stateByte(std::string_view method, const std::string& state) {
  // Without this check an empty text would go on as byte 0, because state[0] of an empty
  // std::string is the terminating null. The %.*s form is needed since a string_view carries a
  // length and need not end in a null.
  if (state.empty())
    return Failf("%.*s failed: MemberState is empty", static_cast<int>(method.size()), method.data());
  // Later bytes are ignored: "ab" gives 97, the same as "a". The cast keeps bytes above 0x7F in
  // the range 128 to 255 even where char is signed.
  return static_cast<uint8_t>(state[0]);
}

// A retention limit: -1 stands for no limit.
int32_t retentionLimit(int32_t value) {
  // 30 stays 30, 0 stays 0 and -1 becomes 2147483647. Other negative values pass through
  // unchanged, so judging them is left to the operation.
  return value == -1 ? std::numeric_limits<int32_t>::max() : value;
}

}  // namespace

// The new organisation read back from the store. When the store refused its events after
// the server accepted them, the read finds no row until the long poll stores them; the
// record is then made from the row the store will hold, as the organisation exists and a
// user told "failed" would make a second one. Any other failure of the read is the error.
Result<nlohmann::json> NewOrgArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(quorapp::NewOrgResult made, App(ctx).NewOrgWithRow(Name, {}));
  // The result is kept whole instead of returning at once on failure, because the next line can
  // still replace a not-found error with a usable row.
  Result<std::shared_ptr<client_backend::OrgRow>> row = App(ctx).GetOrg(made.Id);
  // The order of the tests matters: row.error() may be read only once row is known to have failed.
  // With no Unstored row to fall back on, the not-found error stays and is returned below.
  if (!row && made.Unstored && quorerr::IsNotFound(row.error())) row = made.Unstored;
  if (!row) return Fail(row.error());
  // The first star opens the Result and the second the shared pointer, so a failed row must have
  // been returned before this point.
  return nlohmann::json(view::ToJSON(ctx.session->Glue().orgFromRow(**row)));
}

Result<nlohmann::json> NewOrgJoinRequestArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).NewOrgJoinRequest(idFromStr(OrgID)));
  return StateChanged();
}

// The state text is checked first, so an empty MemberState fails here without the operation being
// called.
Result<nlohmann::json> OrgAddMemberArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(uint8_t state, stateByte("OrgAddMember", MemberState));
  QUOR_TRY(App(ctx).OrgAddMember(idFromStr(OrgID), idFromStr(MemberAccountID), state));
  return StateChanged();
}

Result<nlohmann::json> NewOrgMemberStateArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(uint8_t state, stateByte("NewOrgMemberState", MemberState));
  QUOR_TRY(App(ctx).NewOrgMemberState(idFromStr(OrgID), idFromStr(MemberAccountID), state));
  return StateChanged();
}

// The operation takes a list of accounts; this call passes a list of exactly one, so changing
// several members takes several calls.
Result<nlohmann::json> SetOrgMemberStateArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(uint8_t state, stateByte("SetOrgMemberState", MemberState));
  QUOR_TRY(App(ctx).SetOrgMemberState(idFromStr(OrgID), {idFromStr(MemberAccountID)}, state));
  return StateChanged();
}

Result<nlohmann::json> OrgPreferencesArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(quorapp::StringMap prefs, App(ctx).OrgPreferences(idFromStr(OrgID)));
  // Starting from object() makes an organisation without preferences answer {}; a
  // default-constructed json value would answer null.
  nlohmann::json out = nlohmann::json::object();
  // prefs is a local result, so its values can be moved out; the keys of a map are const and are
  // copied.
  for (auto& [key, value] : prefs) out[key] = std::move(value);
  return out;
}

// Sets and clears go to the operation together in one call. Success answers JSON null, not
// StateChanged().
Result<nlohmann::json> SetOrgPreferencesArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).SetOrgPreferences(idFromStr(OrgID), Preferences, ClearPreferences));
  return nullptr;
}

Result<nlohmann::json> NewAutoAddToChannelsPrefArgs::Run(CallContext& ctx) {
  // An empty list is refused before the operation runs, so a preference text is never requested
  // for zero channels.
  if (ChannelHashIDs.empty()) return Fail("NewAutoAddToChannelsPref: len(args.ChannelHashIDs) == 0 ");
  QUOR_TRY_ASSIGN(Bytes text, App(ctx).NewAutoAddToChannelsPref(idFromStr(OrgHashID),
                                                                idsFromStr(ChannelHashIDs)));
  // The operation gives raw bytes, which JSON text cannot carry in general, so they leave as
  // standard Base64.
  return util::Base64Std(text);
}

Result<nlohmann::json> AutoAddToChannelsPrefArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(std::vector<Bytes> channels, App(ctx).AutoAddToChannelsPref(Data));
  // No channels answers null, not []; a caller must accept both null and an array.
  if (channels.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const Bytes& id : channels) out.push_back(strFromId(id));
  return out;
}

Result<nlohmann::json> NewChannelArgs::Run(CallContext& ctx) {
  // The empty list and the false flag are what set this call apart from NewDirectConversation,
  // which uses the same operation with one member and true.
  QUOR_TRY_ASSIGN(Bytes channel_id, App(ctx).NewChannel(idFromStr(OrgID), Bytes{}, Name, {}, false));
  return strFromId(channel_id);
}

Result<nlohmann::json> NewDirectConversationArgs::Run(CallContext& ctx) {
  // Passes no name, the single other member, and true as the last argument. Keep these in step
  // with NewChannel, since both rely on the same parameter order.
  QUOR_TRY_ASSIGN(Bytes channel_id,
                  App(ctx).NewChannel(idFromStr(OrgID), Bytes{}, "", {idFromStr(MemberID)}, true));
  return strFromId(channel_id);
}

Result<nlohmann::json> GetChannelArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(std::shared_ptr<client_backend::ChannelRow> row,
                  App(ctx).GetChannel(idFromStr(ChannelID)));
  // The conversion from row to view can fail by itself, so a channel that was found may still end
  // in an error.
  QUOR_TRY_ASSIGN(view::Channel channel, ctx.session->Glue().channelFromRow(*row));
  return nlohmann::json(view::ToJSON(channel));
}

Result<nlohmann::json> ChannelAddMemberArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(uint8_t state, stateByte("ChannelAddMember", MemberState));
  QUOR_TRY(App(ctx).ChannelAddMember(idFromStr(OrgID), idFromStr(ChannelID),
                                     idFromStr(MemberAccountID), state));
  return StateChanged();
}

Result<nlohmann::json> NewChannelMemberStateArgs::Run(CallContext& ctx) {
  QUOR_TRY_ASSIGN(uint8_t state, stateByte("NewChannelMemberState", MemberState));
  QUOR_TRY(App(ctx).NewChannelMemberState(idFromStr(OrgID), idFromStr(ChannelID),
                                          idFromStr(MemberAccountID), state));
  return StateChanged();
}

Result<nlohmann::json> DeleteChannelArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).DeleteChannel(idFromStr(OrgID), idFromStr(ChannelID)));
  return StateChanged();
}

Result<nlohmann::json> RotateChannelSessionKeyArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).RotateChannelSessionKey(idFromStr(OrgID), idFromStr(ChannelID)));
  return StateChanged();
}

// The two limits are mapped independently: MaxDays -1 with MaxMessages 500 is passed on as
// 2147483647 and 500.
Result<nlohmann::json> SetChannelRetentionPolicyArgs::Run(CallContext& ctx) {
  QUOR_TRY(App(ctx).SetChannelRetentionPolicy(idFromStr(OrgID), idFromStr(ChannelID),
                                              retentionLimit(MaxDays), retentionLimit(MaxMessages)));
  return StateChanged();
}

// The texts here are the method names as the table knows them. Some are repeated in the stateByte
// calls above for error messages, so a rename has to touch both places.
void AddOrgChannelMethods(MethodTable& table) {
  table.Add<NewOrgArgs>("NewOrg");
  table.Add<NewOrgJoinRequestArgs>("NewOrgJoinRequest");
  table.Add<OrgAddMemberArgs>("OrgAddMember");
  table.Add<NewOrgMemberStateArgs>("NewOrgMemberState");
  table.Add<SetOrgMemberStateArgs>("SetOrgMemberState");
  table.Add<OrgPreferencesArgs>("OrgPreferences");
  table.Add<SetOrgPreferencesArgs>("SetOrgPreferences");
  table.Add<NewAutoAddToChannelsPrefArgs>("NewAutoAddToChannelsPref");
  table.Add<AutoAddToChannelsPrefArgs>("AutoAddToChannelsPref");
  table.Add<NewChannelArgs>("NewChannel");
  table.Add<NewDirectConversationArgs>("NewDirectConversation");
  table.Add<GetChannelArgs>("GetChannel");
  table.Add<ChannelAddMemberArgs>("ChannelAddMember");
  table.Add<NewChannelMemberStateArgs>("NewChannelMemberState");
  table.Add<DeleteChannelArgs>("DeleteChannel");
  table.Add<RotateChannelSessionKeyArgs>("RotateChannelSessionKey");
  table.Add<SetChannelRetentionPolicyArgs>("SetChannelRetentionPolicy");
}

}  // namespace quor::glue
