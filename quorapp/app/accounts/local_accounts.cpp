/*
 * Builds a map from user name and server to the storage name of the local database that holds that
 * account. The enumeration lists the database directory, keeps files whose names fit the account
 * pattern, opens each in turn and asks it which account its local mark names. A database that
 * can't be opened or queried is logged and passed over, so one bad file doesn't hide the others.
 * The failures collected on the way can be handed to the error builder, which adds them to the
 * text for an account that wasn't found.
 */
#include "quorapp/app/accounts/local_accounts.h"

#include "quorapp/dbutil/dbutil.h"
#include "quorapp/dbutil/sqlite.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace quor::quorapp {

namespace {

constexpr std::string_view kPrefix = "account_";
constexpr std::string_view kSuffix = ".sqlite";

// The user name and server host name of the account the local-account mark names. The
// account's own "username" profile item wins over its e-mail; the newest such item first.
constexpr std::string_view kIdentifierQuery =
    "select coalesce(cast(p.content as text), a.email), s.hostname "
    "from local_account l "
    "join account a on a.id = l.id "
    "join server s on s.id = a.parent "
    "left join profile_items p on p.author = a.id and p.item = ? "
    "order by p.creation_time desc, a.rowid asc "
    "limit 1";

// The storage name of an account database file name, or empty when it is none.
std::string_view StorageNameOf(std::string_view file) {
  if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix)) return {};
  // Prefix and suffix can't overlap, since one ends in "_" and the other starts with ".", so the
  // length never underflows. "account_0a1f.sqlite" gives "0a1f", while "account_.sqlite" gives an
  // empty name and is rejected below.
  std::string_view name = file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size());
  if (name.empty()) return {};
  const bool hex = std::all_of(name.begin(), name.end(), [](char c) {
    // Uppercase hex digits are refused: "account_0A.sqlite" is not taken as an account database.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex ? name : std::string_view();
}

// What one database says, or nullopt for one without a mark.
Result<std::optional<apptypes::AccountIdentifier>> ReadIdentifier(dbutil::Conn& conn) {
  QUOR_TRY_ASSIGN(dbutil::Rows rows, conn.Query(kIdentifierQuery, {dbutil::Text("username")}));
  QUOR_TRY_ASSIGN(bool found, rows.Next());
  // No row is a normal outcome, kept apart from a query error so that the caller doesn't report
  // the file as unreadable.
  if (!found) return std::optional<apptypes::AccountIdentifier>();
  apptypes::AccountIdentifier id;
  QUOR_TRY(rows.Scan({dbutil::Dest::Text(&id.Username), dbutil::Dest::Text(&id.ServerURI)}));
  rows.Close();
  return std::optional<apptypes::AccountIdentifier>(std::move(id));
}

}  // namespace

Result<LocalAccountMap> setupEnumerateLocalAccounts(
    std::vector<UnreadableAccountDatabase>* unreadable) {
  LocalAccountMap accounts;
  const std::string dir = config::MustGet("QuorLocalDatabaseDir");
  if (dir.empty()) return Fail("no QuorLocalDatabaseDir specified");

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that doesn't exist yet means no accounts, not a failure.
  if (ec == std::errc::no_such_file_or_directory) return accounts;
  if (ec) return Failf("open %s: %s", dir.c_str(), ec.message().c_str());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; without
  // this check a partial listing would pass as complete.
  if (ec) return Failf("readdir %s: %s", dir.c_str(), ec.message().c_str());
  // Directory order is unspecified; sorting makes the result repeatable when two files name the
  // same account.
  std::sort(names.begin(), names.end());

  auto skip = [&](const std::string& file, const Error& err) {
    quorlog::Logf("error: setupEnumerateLocalAccounts: skipping %s: %s", file.c_str(),
                  err.c_str());
    if (unreadable != nullptr) unreadable->push_back({file, err});
  };
  for (const std::string& file : names) {
    const std::string_view storage = StorageNameOf(file);
    if (storage.empty()) continue;
    auto conn = dbutil::OpenDatabaseConnection(file, dbutil::PerLocAcctUpgrades(), "",
                                               dbutil::kAccountSchemaFile);
    if (!conn) {
      skip(file, conn.error());
      continue;
    }
    auto id = ReadIdentifier(**conn);
    conn->reset();  // closes the database
    if (!id) {
      skip(file, id.error());
    } else if (*id) {
      // On a duplicate identifier the file later in sorted order wins. The storage name is copied
      // because the view points into the local list of names.
      accounts.insert_or_assign(std::move(**id), std::string(storage));
    }
  }
  return accounts;
}

Error UnknownAccount(const apptypes::AccountIdentifier& id,
                     const std::vector<UnreadableAccountDatabase>& unreadable) {
  std::string text = "Unknown account: " + id.Username + " " + id.ServerURI;
  for (size_t i = 0; i < unreadable.size(); ++i) {
    text += i == 0 ? "; unreadable account databases: " : "; ";
    text += unreadable[i].file + ": " + unreadable[i].error.Text();
  }
  return Error::New(std::move(text));
}

}  // namespace quor::quorapp
