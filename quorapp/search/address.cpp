/*
 * Turns a search address into a UrlConfig. ParseUrl cuts the text into scheme, host and raw query,
 * SearchQuery::Parse decodes the query into ordered pairs, and the parse helpers each read their
 * own key from those pairs. The first failure ends the parse, so the order of the checks decides
 * which message the caller gets. Unknown keys, and unknown values of readstatus, filetype and
 * resulttype, are passed over without an error.
 */
#include "quorapp/search/address.h"

#include "quorapp/search/search_error.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

#include <array>
#include <limits>

namespace quor::search {
namespace {

constexpr std::string_view kImageExt[] = {"jpg", "gif", "png", "bmp", "jpeg"};
constexpr std::string_view kGifExt[] = {"gif"};
constexpr std::string_view kPdfExt[] = {"pdf"};
constexpr std::string_view kSpreadsheetExt[] = {"xls", "xlsx", "ods"};
constexpr std::string_view kWordprocessorExt[] = {"doc", "docx", "odt"};
// Repeats the word-processor extensions, so a new document type may have to be added to both
// lists.
constexpr std::string_view kTextExt[] = {"txt", "doc", "docx", "odt"};
constexpr std::string_view kZipExt[] = {"zip"};

// The spans point into the constant arrays above, which keeps them valid for callers of
// fileExtensions. The size must match the rows: a missing row would become one with an empty name
// and type 0, and "filetype=" would then select images.
constexpr std::array<FileClass, 7> kFileClasses = {{
    {"image", kImage, kImageExt},
    {"gif", kGif, kGifExt},
    {"pdf", kPdf, kPdfExt},
    {"spreadsheet", kSpreadsheet, kSpreadsheetExt},
    {"wordprocessor", kWordprocessor, kWordprocessorExt},
    {"text", kText, kTextExt},
    {"zip", kZip, kZipExt},
}};

bool IsSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The parts of an address that the search reads.
struct ParsedUrl {
  std::string scheme;               // lower case; empty when the address has none
  std::optional<std::string> host;  // absent without "//"
  std::string query;                // raw, before decoding
};

Result<ParsedUrl> ParseUrl(std::string_view text) {
  // Reads bytes as unsigned, since a signed char would make UTF-8 bytes negative and refuse them
  // as control characters. Runs before the fragment is cut, so a control character there fails
  // too.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(panicErrorf(Error::New("control character in address"), "URL not parsable"));
    }
  }
  // A fragment is ignored, whatever it holds.
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    // Cut before the search for "?", so that a question mark inside the fragment cannot start a
    // query.
    text = text.substr(0, hash);
  }
  ParsedUrl url;
  std::string_view rest = text;
  // Only the first "?" separates: "?text=a?b" keeps "text=a?b". With the query removed, the blank
  // and escape checks below do not apply to it.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.find(' ') != std::string_view::npos) {
    return Fail(panicErrorf(Error::New("blank in address"), "URL not parsable"));
  }
  // Only a check; the decoded text is dropped. The host therefore keeps its escapes, and
  // "s%65arch" is not taken for "search".
  if (!util::PercentDecode(rest, false)) {
    return Fail(panicErrorf(Error::New("bad escape in address"), "URL not parsable"));
  }
  // Without this the loop below would accept an empty scheme, and the caller would be told "not a
  // kestivon url" instead.
  if (!rest.empty() && rest[0] == ':') {
    return Fail(panicErrorf(Error::New("missing scheme"), "URL not parsable"));
  }
  // The scheme: a letter, then letters, digits, "+", "." or "-", up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':') {
      for (size_t k = 0; k < i; ++k) url.scheme.push_back(AsciiLower(rest[k]));
      rest = rest.substr(i + 1);
      break;
    }
    // Leaves the scheme empty and rest uncut: in "//search:1" the scan stops at the first slash
    // and never reaches the colon.
    if (!IsSchemeChar(rest[i], i == 0)) break;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // Drops user information up to the last "@". A port stays part of the host, so "search:80"
    // does not match "search".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    url.host = std::string(authority);
  }
  return url;
}

}  // namespace

std::span<const FileClass> fileExtensions() { return kFileClasses; }

SearchQuery SearchQuery::Parse(std::string_view raw) {
  SearchQuery query;
  while (!raw.empty()) {
    std::string_view pair = raw.substr(0, raw.find('&'));
    // Steps over the pair and its "&". The last pair has no "&" after it, and min keeps the step
    // within the text: for "a=1&b=2" the steps are 4 and then 3, not 4.
    raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
    if (pair.empty()) continue;
    std::string_view key = pair;
    std::string_view value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoded only after the split, so an escaped separator is data: "text=a%26b" gives the value
    // "a&b".
    auto k = util::PercentDecode(key, true);
    auto v = util::PercentDecode(value, true);
    if (!k || !v) continue;
    query.pairs_.emplace_back(std::move(*k), std::move(*v));
  }
  return query;
}

bool SearchQuery::Has(std::string_view key) const { return First(key).has_value(); }

std::optional<std::string> SearchQuery::First(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> SearchQuery::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

Result<Bytes> parseHashId(const SearchQuery& query, std::string_view key) {
  const auto value = query.First(key);
  if (!value || value->empty()) return Bytes();
  auto id = util::IDFromUserStr(*value);
  if (!id) {
    // A string_view need not end in a NUL, which %s requires, hence the copy.
    const std::string k(key);
    return Fail(panicErrorf(id.error(), "Can't parse %s value", k.c_str()));
  }
  return std::move(*id);
}

Result<uint64_t> parseDate(const SearchQuery& query, std::string_view key) {
  const auto value = query.First(key);
  if (!value || value->empty()) return uint64_t{0};
  const std::string k(key);
  std::string_view s = *value;
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  uint64_t n = 0;
  size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    const uint64_t d = static_cast<uint64_t>(s[digits] - '0');
    // Tests before multiplying, as n * 10 + d could wrap around. At n = 1844674407370955161 a
    // digit 5 still fits and gives the largest 64-bit value; a 6 lowers the limit to
    // 1844674407370955160 and fails.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return Fail(
          panicErrorf(Error::New("date out of range: " + *value), "Can't parse %s", k.c_str()));
    }
    n = n * 10 + d;
  }
  // Counts digits instead of testing n, because "0" is a valid date text.
  if (digits == 0) {
    return Fail(
        panicErrorf(Error::New("date is no number: " + *value), "Can't parse %s", k.c_str()));
  }
  return n;
}

// Only ever sets flags to true, so config must come in with all three false. A key with nothing
// but unknown values selects neither kind.
void parseResultType(const SearchQuery& query, UrlConfig& config) {
  if (!query.Has("resulttype")) {
    config.resultsMessages = true;
    config.resultsAttachments = true;
    return;
  }
  bool plain_messages = false;
  for (const auto& value : query.All("resulttype")) {
    if (value == "mention") {
      config.resultsMessages = true;
    } else if (value == "message") {
      config.resultsMessages = true;
      plain_messages = true;
    } else if (value == "attachment") {
      config.resultsAttachments = true;
    }
  }
  // "mention" together with "message" gives all messages, in either order; "attachment" alone
  // leaves mentionsOnly unset.
  if (config.resultsMessages && !plain_messages) config.mentionsOnly = true;
}

// A key with only unknown names gives an empty set, not nullopt; repeated names collapse in the
// set.
std::optional<std::set<FileType>> parseFileType(const SearchQuery& query) {
  if (!query.Has("filetype")) return std::nullopt;
  std::set<FileType> types;
  for (const auto& value : query.All("filetype")) {
    for (const auto& fc : kFileClasses) {
      if (fc.name == value) types.insert(fc.type);
    }
  }
  return types;
}

Result<UrlConfig> parseSearchUrl(std::string_view address) {
  QUOR_TRY_ASSIGN(ParsedUrl url, ParseUrl(address));
  if (url.scheme != "kestivon") return Fail(newSearchError("not a kestivon url"));
  // An absent host compares unequal to any text, so an address without "//" fails here too. Unlike
  // the scheme, the host is not lowered: "Search" is refused.
  if (url.host != "search") return Fail(newSearchError("not a search url"));

  const SearchQuery query = SearchQuery::Parse(url.query);
  UrlConfig config;
  config.text = query.First("text").value_or("");
  // A NUL is refused as a raw control character is: dropped, it would leave a term that
  // means something else, or none, and a text without terms finds everything.
  if (config.text.find('\0') != std::string::npos) {
    return Fail(panicErrorf(Error::New("NUL in the search text"), "URL not parsable"));
  }
  QUOR_TRY_ASSIGN(config.channel, parseHashId(query, "channel"));
  QUOR_TRY_ASSIGN(config.org, parseHashId(query, "org"));
  QUOR_TRY_ASSIGN(config.priorityChannel, parseHashId(query, "priority_channel"));
  QUOR_TRY_ASSIGN(config.priorityOrg, parseHashId(query, "priority_org"));
  // Only the first value counts, so noUnread and noRead cannot both be set; an absent key matches
  // neither.
  const auto readstatus = query.First("readstatus");
  if (readstatus == "read") config.noUnread = true;
  if (readstatus == "unread") config.noRead = true;
  QUOR_TRY_ASSIGN(config.dateFrom, parseDate(query, "date_from"));
  QUOR_TRY_ASSIGN(config.dateTo, parseDate(query, "date_to"));
  config.fileTypes = parseFileType(query);
  parseResultType(query, config);
  return config;
}

}  // namespace quor::search
