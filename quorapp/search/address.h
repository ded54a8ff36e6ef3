#pragma once

// Search addresses: the "kestivon://search?..." text that describes an asynchronous
// search, and its parsed form.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::search {

// A class of attachment files, by the name the address gives it.
enum FileType : int {
  kImage = 0,
  kGif = 1,
  kPdf = 2,
  kSpreadsheet = 3,
  kWordprocessor = 4,
  kText = 5,
  kZip = 6,
};

// One row of the file-class table: the name in the address, the class, and the file-name
// extensions (without the dot) that stand for it. An extension may stand for two classes.
struct FileClass {
  std::string_view name;
  FileType type;
  std::span<const std::string_view> extensions;
};

// The file-class table, in class order. Fixed for the life of the process.
std::span<const FileClass> fileExtensions();

// A parsed search address. Ids are raw id bytes; empty means no filter.
struct UrlConfig {
  std::string text;         // the query text
  Bytes channel;            // only this channel
  Bytes org;                // only channels of this organisation
  Bytes priorityChannel;    // counted first
  Bytes priorityOrg;        // its channels come right after the priority channel
  bool resultsAttachments = false;
  bool resultsMessages = false;
  // Absent, or empty: no file-class filter of the attachment results.
  std::optional<std::set<FileType>> fileTypes;
  bool mentionsOnly = false;  // only messages that mention the local account
  bool noUnread = false;      // only messages at or before the read marker
  bool noRead = false;        // only messages after the read marker
  uint64_t dateFrom = 0;      // seconds since 1970, inclusive; 0: no bound
  uint64_t dateTo = 0;        // seconds since 1970, inclusive; 0: no bound

  friend bool operator==(const UrlConfig&, const UrlConfig&) = default;
};

// The decoded query of an address: its pairs in order, a key possibly more than once.
class SearchQuery {
 public:
  // Splits at "&" only; a pair without "=" has an empty value; "+" is a blank and percent
  // escapes are decoded in key and value; a pair with a bad escape, or empty, is skipped.
  static SearchQuery Parse(std::string_view raw);

  bool Has(std::string_view key) const;
  // The first value of the key; nullopt when the key is absent.
  std::optional<std::string> First(std::string_view key) const;
  // Every value of the key, in order.
  std::vector<std::string> All(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses a search address. Fails with a search error (search_error.h) whose text is one of
// "URL not parsable" (a control character anywhere, a blank or a bad percent escape before
// the query, an empty scheme, a search text that holds a NUL once decoded), "not a kestivon url" (another scheme, or none), "not a
// search url" (a host other than exactly "search", or none), "Can't parse <key> value"
// for a bad id of channel, org, priority_channel or priority_org (checked in that order),
// and "Can't parse date_from" or "Can't parse date_to".
Result<UrlConfig> parseSearchUrl(std::string_view address);

// The first value of `key` decoded from the base32 user form; an absent key or an empty
// value gives an empty id. A bad text fails with "Can't parse <key> value".
Result<Bytes> parseHashId(const SearchQuery& query, std::string_view key);

// The first value of `key` as decimal seconds: leading ASCII white space skipped, then at
// least one digit ("010" is 10), anything after the digits ignored ("12x" is 12, "0x10"
// is 0). An absent key or an empty value gives 0. No digit, a sign, or a number beyond
// 64 bits fails with "Can't parse <key>".
Result<uint64_t> parseDate(const SearchQuery& query, std::string_view key);

// Sets resultsMessages, resultsAttachments and mentionsOnly from the "resulttype" values:
// no key at all selects both kinds; "mention" and "message" select message results,
// "attachment" attachment results; message results without "message" are mentions only.
void parseResultType(const SearchQuery& query, UrlConfig& config);

// The file classes named by the "filetype" values (unknown names ignored); nullopt when
// the key is absent.
std::optional<std::set<FileType>> parseFileType(const SearchQuery& query);

}  // namespace quor::search
