/*
 * Answers the front end's list methods and its combined state snapshot from the application object
 * of the caller's session. Each list method supplies three small functions to one shared template:
 * fetch the rows, convert a row to its view record, and name the row for the log. A failed fetch
 * fails the call, whereas a row that does not convert is logged and left out. The snapshot nests
 * channels under organisations, so it gathers records in memory first instead of writing them one
 * by one. All methods enter the table through the registration function at the end.
 */
#include "quorappglue/glue/enumeration_methods.h"

#include "quorappglue/glue/method_skeleton.h"
#include "quorappglue/glue/view_records.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/hex.h"

#include <nlohmann/json.hpp>

namespace quor::glue {

namespace {

using namespace client_backend;

// The purpose of a direct conversation's channel.
constexpr std::string_view kDirectMessage = "direct message";

// How a list method logs a row that does not convert: its format takes the row's id in
// lower-case hex and, when `with_error`, the conversion's error.
struct LeftOutLine {
  // Must hold one %s when with_error is false and two when it is true, because ConvertRow passes
  // exactly that many arguments.
  const char* format;
  bool with_error;
};

// Converts `row` with `convert`; a failure is logged by `line` against `id` and gives
// nothing. Conversions that cannot fail return the record itself.
template <class Record, class Row, class Convert>
std::optional<Record> ConvertRow(const Row& row, Convert&& convert, const LeftOutLine& line,
                                 BytesView id) {
  auto converted = convert(row);
  // Decided at compile time by the converter's return type. One that returns the record itself,
  // such as orgFromRow, has no error to test, and the other branch is not even compiled for it.
  if constexpr (std::is_same_v<decltype(converted), Record>) {
    return converted;
  } else {
    if (converted) return std::move(*converted);
    // Ids are raw bytes and may not be printable; the hex text is made only once a conversion has
    // failed.
    const std::string hex = util::HexLower(id);
    if (line.with_error) {
      quorlog::Logf(line.format, hex.c_str(), converted.error().Text().c_str());
    } else {
      quorlog::Logf(line.format, hex.c_str());
    }
    return std::nullopt;
  }
}

// The records of the rows that convert, in order; each that fails is left out with its
// log line.
template <class Record, class Row, class Convert, class IdOf>
std::vector<Record> ConvertRows(const quorapp::RowList<Row>& rows, Convert&& convert,
                                const LeftOutLine& line, IdOf&& id_of) {
  std::vector<Record> records;
  // An upper bound: rows left out make the result shorter, never longer.
  records.reserve(rows.size());
  for (const auto& row : rows) {
    // The list holds pointers to rows, so each is dereferenced for both the converter and the id.
    if (auto r = ConvertRow<Record>(*row, convert, line, id_of(*row))) {
      records.push_back(std::move(*r));
    }
  }
  return records;
}

// One row of the list methods' table: the rows of the operation are converted in order,
// each that fails left out with its log line, and the answer is the array of the records,
// [] for none. Each record is written into the answer as soon as it is made.
template <class Record, class Op, class Convert, class IdOf>
Result<MethodValue> Enumerate(const CallContext& ctx, Op&& op, Convert&& convert,
                              const LeftOutLine& line, IdOf&& id_of) {
  // The rows stay alive in this variable until the answer is written, so the views that id_of
  // returns into them remain valid.
  auto rows = std::forward<Op>(op)(GlueOf(ctx).app());
  if (!rows) return Fail(std::move(rows).error());
  // The room set aside below grows with the rows: ten give 10 * 512 + 64 = 5184 bytes, none gives
  // 64. It is a guess at the size, not a limit.
  WrittenResult result;
  // Room for the usual records and the reply around them, so that the text is not moved
  // as it grows.
  result.text.reserve(rows->size() * 512 + 64);
  // Writes into result.text directly, at the nesting depth the record has inside the reply. End()
  // has to follow the last Add, also when no row was added, or the array would stay open.
  view::ReplyArrayWriter array(result.text, kResultDepth);
  for (const auto& row : *rows) {
    if (auto r = ConvertRow<Record>(*row, convert, line, id_of(*row))) array.Add(*r);
  }
  array.End();
  return result;
}

// The log lines of the table.
constexpr LeftOutLine kMemberLine{"Error converting member %s", false};
constexpr LeftOutLine kOJRLine{"Error converting ojr %s: %s", true};
constexpr LeftOutLine kChannelLine{"Error getting channel %s: %s", true};
constexpr LeftOutLine kMessageLine{"Error getting regular message %s: %s", true};
constexpr LeftOutLine kPeerLine{"Could not convert peer keyring %s: %s", true};
constexpr LeftOutLine kVerificationLine{"Could not convert verification %s: %s", true};
// Needs no format, since ConvertRow never reaches its logging branch for these converters.
constexpr LeftOutLine kNeverLogged{"", false};  // conversions that cannot fail

// The explicit return type makes this a view of the row's own bytes; a plain auto would return a
// copy of the id.
const auto kRowId = [](const auto& row) -> BytesView { return row.Id; };
// Member rows are logged by the member's account rather than by a row id.
const auto kMemberAccount = [](const auto& row) -> BytesView { return row.Account; };

}  // namespace

nlohmann::ordered_json ToJSON(const State& state) { return view::MembersToJSON(state); }

// Turns the text id that a paging request carries into the raw id, in place. {"type":
// "paging-after-id", "after": X} becomes the same filters with idFromStr(X) under "after", while
// {"type": "limit", "limit": "1"} is left as it is. It must run only once on the same filters,
// because a second pass would decode an id that is already decoded.
void RewriteMessageFilters(std::map<std::string, std::string>& filters) {
  auto type = filters.find("type");
  if (type == filters.end()) return;
  const char* key = nullptr;
  // Both of these types keep their id under "before", although one is named "from".
  if (type->second == "paging-before-id" || type->second == "paging-from-id") {
    key = "before";
  } else if (type->second == "paging-after-id") {
    key = "after";
  }
  if (key == nullptr) return;
  auto it = filters.find(key);
  // Uses find rather than operator[], so a request without the id does not gain an empty entry.
  if (it != filters.end()) it->second = idFromStr(it->second);
}

Result<MethodValue> EnumerateOrgsArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::Org>(
      ctx, [](quorapp::QuorApp& app) { return app.EnumerateOrgs(); },
      [&](const OrgRow& row) { return glue.orgFromRow(row); }, kNeverLogged, kRowId);
}

Result<MethodValue> EnumerateOrgMembersArgs::Run(CallContext& ctx) {
  // The lambdas below capture by reference, which holds because Enumerate calls them before it
  // returns.
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::OrgMember>(
      ctx, [&](quorapp::QuorApp& app) { return app.EnumerateOrgMembers(idFromStr(OrgID)); },
      [&](const OrgMemberEventRow& row) { return glue.orgMemberFromRow(row); }, kMemberLine,
      kMemberAccount);
}

// Differs from the member list only in the operation called; row conversion and log line are the
// same.
Result<MethodValue> EnumerateOrgMemberHistoryArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::OrgMember>(
      ctx, [&](quorapp::QuorApp& app) { return app.EnumerateOrgMemberHistory(idFromStr(OrgID)); },
      [&](const OrgMemberEventRow& row) { return glue.orgMemberFromRow(row); }, kMemberLine,
      kMemberAccount);
}

Result<MethodValue> OrgJoinRequestsArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::OrgJoinRequest>(
      ctx, [&](quorapp::QuorApp& app) { return app.EnumerateOrgJoinRequests(idFromStr(OrgID)); },
      [&](const OrgJoinRequestRow& row) { return glue.ojrFromRow(row, /*check_approval=*/true); },
      kOJRLine, kRowId);
}

Result<MethodValue> EnumerateChannelsArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::Channel>(
      ctx, [&](quorapp::QuorApp& app) { return app.EnumerateChannels(idFromStr(OrgID)); },
      [&](const ChannelRow& row) { return glue.channelFromRow(row); }, kChannelLine, kRowId);
}

Result<MethodValue> EnumerateChannelMembersArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::ChannelMember>(
      ctx, [&](quorapp::QuorApp& app) { return app.EnumerateChannelMembers(idFromStr(ChannelID)); },
      [&](const ChannelMemberEventRow& row) { return glue.channelMemberFromRow(row); },
      kMemberLine, kMemberAccount);
}

Result<MethodValue> EnumerateChannelMemberHistoryArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::ChannelMember>(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.EnumerateChannelMemberHistory(idFromStr(ChannelID));
      },
      [&](const ChannelMemberEventRow& row) { return glue.channelMemberFromRow(row); },
      kMemberLine, kMemberAccount);
}

Result<MethodValue> EnumerateMessagesArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  // Has to come before Enumerate, whose operation reads Filters by reference. It changes this
  // call's own argument record.
  RewriteMessageFilters(Filters);
  return Enumerate<view::StoredMessage>(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.EnumerateMessages(idFromStr(OrgID), idFromStr(ChannelID), Filters);
      },
      [&](const MessageRow& row) { return glue.storedMessageFromRow(row); }, kMessageLine,
      kRowId);
}

// Lists accounts by way of their key rings: each stored key ring row becomes one peer, the own
// account's included.
Result<MethodValue> EnumeratePeerAccountsArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::Peer>(
      ctx, [](quorapp::QuorApp& app) { return app.EnumeratePeerKeyRings(); },
      [&](const AccountKeyRingRow& row) { return glue.peerFromRow(row); }, kPeerLine, kRowId);
}

Result<MethodValue> PeerVerificationsArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::Verification>(
      ctx,
      [&](quorapp::QuorApp& app) {
        return app.EnumeratePeerVerifications(idFromStr(PeerAccountID));
      },
      [&](const PeerKeyRingVerificationRow& row) { return glue.verificationFromRow(row); },
      kVerificationLine, kRowId);
}

// Profile conversion cannot fail, so the id function is never called and may return an empty view.
Result<MethodValue> EnumerateProfilesArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::Profile>(
      ctx, [&](quorapp::QuorApp& app) { return app.EnumerateProfiles(Item); },
      [&](const ProfileRow& row) { return glue.profileFromRow(row); }, kNeverLogged,
      [](const ProfileRow&) -> BytesView { return {}; });
}

Result<MethodValue> EnumerateIntegrationProfilesArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  return Enumerate<view::IntegrationProfile>(
      ctx, [](quorapp::QuorApp& app) { return app.EnumerateIntegrationProfiles(); },
      [&](const IntegrationProfileRow& row) { return glue.integrationProfileFromRow(row); },
      kNeverLogged, kRowId);
}

// The snapshot, step by step; which failures end the call and which are skipped follows
// the order of the steps.
Result<MethodValue> CurrentStateArgs::Run(CallContext& ctx) {
  const QuorGlue& glue = GlueOf(ctx);
  quorapp::QuorApp& app = glue.app();
  // Only stage 1 adds unread counts and last messages; any other value gives the same structure
  // without them.
  const bool full = Stage == 1;

  // Organisations and key rings; either failing ends the call.
  auto orgs = app.EnumerateOrgs();
  if (!orgs) return Fail(std::move(orgs).error());
  auto key_rings = app.EnumeratePeerKeyRings();
  if (!key_rings) return Fail(std::move(key_rings).error());

  // The peers that convert, then the own account.
  std::vector<view::Peer> peers = ConvertRows<view::Peer>(
      *key_rings, [&](const AccountKeyRingRow& row) { return glue.peerFromRow(row); },
      kPeerLine, kRowId);
  // The own account goes in last and with an empty user name; its ids come from the application
  // object, not from a row. The peer list is therefore never empty.
  peers.push_back(view::Peer{.accountId = strFromId(app.AccountPubID()),
                             .keyRingId = strFromId(app.KeyRingPubID()),
                             .username = "",
                             .fingerprint = strFromId(app.KeyRingFingerprint())});

  // The organisation list stays unset until the first organisation is added, so an account without
  // any is told apart from an empty array.
  State state;
  state.peers = std::move(peers);
  for (const auto& org_row : *orgs) {
    view::Org org = glue.orgFromRow(*org_row);

    auto channels = app.EnumerateChannels(org_row->Id);
    // Failing to read one organisation's channels ends the whole snapshot; no partial state is
    // returned.
    if (!channels) return Fail(std::move(channels).error());

    for (const auto& channel_row : *channels) {
      // A channel that does not convert costs only itself: of two channels with one bad row, the
      // organisation still gets the other.
      auto channel = glue.channelFromRow(*channel_row);
      if (!channel) {
        quorlog::Logf("Error converting channelRow: %s", channel.error().Text().c_str());
        continue;
      }
      // Other channels get neither members nor a last message here; the front end can ask for
      // their members with EnumerateChannelMembers.
      if (channel->purpose == kDirectMessage) {
        if (full) {
          // These filters hold no id, so they go to the application object without
          // RewriteMessageFilters.
          auto messages = app.EnumerateMessages(org_row->Id, channel_row->Id,
                                                {{"type", "limit"}, {"limit", "1"}});
          if (!messages) return Fail(std::move(messages).error());
          // A conversation without messages gives no rows, and lastMessage keeps its initial
          // value.
          for (const auto& message_row : *messages) {
            // A last message that does not convert leaves the record empty, unlogged.
            auto message = glue.regularMessageFromRow(*message_row);
            channel->lastMessage = message ? std::move(*message) : view::Message{};
          }
        }
        // Fetched at every stage, unlike the last message.
        auto members = app.EnumerateChannelMembers(channel_row->Id);
        if (!members) return Fail(std::move(members).error());
        auto records = ConvertRows<view::ChannelMember>(
            *members,
            [&](const ChannelMemberEventRow& row) { return glue.channelMemberFromRow(row); },
            kMemberLine, kMemberAccount);
        // When no member converts, the field is left as it was instead of being set to an empty
        // list.
        if (!records.empty()) channel->members = std::move(records);
      }
      if (full) {
        // Unlike the reads above, a failure here does not end the call.
        auto unread = app.GetUnreadCount(org_row->Id, channel_row->Id);
        if (unread) channel->unreadCount = *unread;  // an unreadable count stays 0
      }
      // Created with the first channel that is kept, so an organisation with none, or with only
      // unconvertible ones, has the field unset.
      if (!org.channels) org.channels.emplace();
      org.channels->push_back(std::move(*channel));
    }
    if (!state.orgs) state.orgs.emplace();
    state.orgs->push_back(std::move(org));
  }

  return view::WrittenFrom(state);
}

// The string is the name the front end calls, and it need not match the record's:
// OrgJoinRequestsArgs answers "EnumerateOrgJoinRequests" and PeerVerificationsArgs answers
// "EnumeratePeerVerifications".
void AddEnumerationMethods(MethodTable& table) {
  table.Add<EnumerateOrgsArgs>("EnumerateOrgs");
  table.Add<EnumerateOrgMembersArgs>("EnumerateOrgMembers");
  table.Add<EnumerateOrgMemberHistoryArgs>("EnumerateOrgMemberHistory");
  table.Add<OrgJoinRequestsArgs>("EnumerateOrgJoinRequests");
  table.Add<EnumerateChannelsArgs>("EnumerateChannels");
  table.Add<EnumerateChannelMembersArgs>("EnumerateChannelMembers");
  table.Add<EnumerateChannelMemberHistoryArgs>("EnumerateChannelMemberHistory");
  table.Add<EnumerateMessagesArgs>("EnumerateMessages");
  table.Add<EnumeratePeerAccountsArgs>("EnumeratePeerAccounts");
  table.Add<PeerVerificationsArgs>("EnumeratePeerVerifications");
  table.Add<EnumerateProfilesArgs>("EnumerateProfiles");
  table.Add<EnumerateIntegrationProfilesArgs>("EnumerateIntegrationProfiles");
  table.Add<CurrentStateArgs>("CurrentState");
}

}  // namespace quor::glue
