// Account and organisation preferences in the account database.

#include "quorapp/client_backend/preferences/preferences.h"

#include "quorlib/events/event.h"
#include "quorlib/events/serialize.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/idtext.h"

#include <memory>

namespace quor::client_backend::preferences {

namespace {

// Keeps preference sets as rows of item and content and reads them back as maps. Both setters
// delete the old rows and then insert the map's entries one at a time in the caller's write,
// returning at the first statement that fails. Both getters go through ReadMap, which opens and
// closes a read of its own. One organisation item takes a longer path: its value is base64-decoded
// and checked as an event against the backend, and the decoded text is what gets inserted.
constexpr std::string_view kClearAccount = "delete from account_preferences";
constexpr std::string_view kInsertAccount =
    "insert into account_preferences(item, content) values(?, ?)";
constexpr std::string_view kSelectAccount = "select item, content from account_preferences";
constexpr std::string_view kClearOrg = "delete from org_preferences where org=?";
constexpr std::string_view kInsertOrg =
    "insert into org_preferences(org, item, content) values(?, ?, ?)";
constexpr std::string_view kSelectOrg = "select item, content from org_preferences where org=?";

Error InsertFailed(const std::string& item, const std::string& content, const Error& cause) {
  return cause.WithText(Sprintf("Error inserting new preference value: %s -> %s :: %s",
                                item.c_str(), content.c_str(), cause.c_str()));
}

// Every (item, content) row of `sql` with `args`, read in one read transaction of `s`.
Result<PreferenceMap> ReadMap(dbutil::QueryCloserStarter& s, std::string_view sql,
                              dbutil::Args args) {
  QUOR_TRY_ASSIGN(auto read, s.StartQueryCloser());
  // The reading sits in a lambda so that a failing query, step or scan leaves just the lambda, and
  // the Close below still runs.
  auto collect = [&]() -> Result<PreferenceMap> {
    QUOR_TRY_ASSIGN(auto rows, read->Query(sql, args));
    PreferenceMap m;
    while (true) {
      QUOR_TRY_ASSIGN(bool more, rows.Next());
      if (!more) break;
      std::string item;
      std::string content;  // a NULL content reads as the empty text
      QUOR_TRY(rows.Scan({dbutil::Dest::Text(&item), dbutil::Dest::Blob(&content)}));
      // Assignment through the index lets a later row win if an item comes up twice.
      m[std::move(item)] = std::move(content);
    }
    return m;
  };
  auto m = collect();
  auto closed = read->Close();
  // The reading error is tested before the closing one, so the caller sees the first cause.
  QUOR_TRY(m);
  QUOR_TRY(closed);
  return std::move(*m);
}

// Standard base32 with "=" padding, as written: the text is whole 8-character groups.
Result<Bytes> FromBase32Padded(std::string_view text) {
  // The reported offset is where the incomplete group starts: 13 characters leave a remainder of 5
  // and give offset 8, and a text of 5 characters gives 0. An empty text passes this test.
  if (text.size() % 8 != 0) {
    return Failf("illegal base32 data at input byte %zu", text.size() - text.size() % 8);
  }
  return util::IDFromUserStr(text);
}

}  // namespace

Result<void> SetAccountPreferences(dbutil::QueryExecuter& x, const PreferenceMap& m) {
  auto cleared = x.Exec(kClearAccount);
  if (!cleared) {
    return Fail(cleared.error().WithText(
        Sprintf("Error clearing preferences for account: %s", cleared.error().c_str())));
  }
  // The map iterates in item order, so after a failure the rows already written are those of the
  // items that sort before the failing one.
  for (const auto& [item, content] : m) {
    auto inserted = x.Exec(kInsertAccount, {dbutil::Text(item), dbutil::Text(content)});
    if (!inserted) return Fail(InsertFailed(item, content, inserted.error()));
  }
  return Ok();
}

Result<PreferenceMap> AccountPreferences(dbutil::QueryCloserStarter& s) {
  return ReadMap(s, kSelectAccount, {});
}

Result<void> SetOrgPreferences(events::Backend& store, dbutil::QueryExecuter& x, BytesView org,
                               const PreferenceMap& m) {
  auto cleared = x.Exec(kClearOrg, {dbutil::Blob(org)});
  if (!cleared) {
    return Fail(
        cleared.error().WithText(Sprintf("Error clearing preferences for org %s: %s",
                                         util::HexLower(org).c_str(), cleared.error().c_str())));
  }
  for (const auto& [item, given] : m) {
    std::string content = given;
    if (item == kAutoAddToChannels) {
      // Text that is not base64 returns from the whole function, after the old rows were deleted;
      // a decoded value that fails the check below is just skipped.
      QUOR_TRY_ASSIGN(Bytes decoded, util::FromBase64Std(given));
      if (auto valid = validateAutoAddToChannels(store, decoded, org); !valid) {
        quorlog::Logf("warning: SetOrgPreferences: Invalid %s preference: %s", item.c_str(),
                      valid.error().c_str());
        continue;
      }
      content = std::move(decoded);
    }
    auto inserted =
        x.Exec(kInsertOrg, {dbutil::Blob(org), dbutil::Text(item), dbutil::Text(content)});
    if (!inserted) return Fail(InsertFailed(item, content, inserted.error()));
  }
  return Ok();
}

Result<PreferenceMap> OrgPreferences(dbutil::QueryCloserStarter& s, BytesView org) {
  return ReadMap(s, kSelectOrg, {dbutil::Blob(org)});
}

Result<void> validateAutoAddToChannels(events::Backend& store, BytesView value, BytesView org) {
  // The checks build on each other: the text must decode before it can be parsed, and the event
  // must parse before its parent can be compared.
  QUOR_TRY_ASSIGN(Bytes serialized, FromBase32Padded(value));
  QUOR_TRY_ASSIGN(events::Event event, events::DeserializeEvent(serialized, &store));
  // Verification alone does not tie the event to this organisation, so an event made for another
  // one has to be refused here.
  if (event.Header.ParentHash != org) {
    return Failf("Wrong ParentHash (%s != %s)", util::HexLower(event.Header.ParentHash).c_str(),
                 util::HexLower(org).c_str());
  }
  return event.Verify();
}

}  // namespace quor::client_backend::preferences
