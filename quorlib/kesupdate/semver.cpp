/*
 * Parses version text by cutting it from the back: build metadata first, then the pre-release,
 * then the three numbers that are left. Numbers and identifiers stay strings, and comparison
 * relies on the parser having refused leading zeros. Metadata is checked but kept only in the full
 * text, so it cannot affect the order.
 */
#include "quorlib/kesupdate/semver.h"

#include <algorithm>

namespace quor::kesupdate {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// Splits `s` at '.'; every piece must be non-empty and made of identifier characters.
// `numeric_strict` refuses numeric pieces with a leading zero.
Result<std::vector<std::string>> Identifiers(std::string_view s, const char* what,
                                             bool numeric_strict) {
  std::vector<std::string> out;
  while (true) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // This catches a trailing dot too: after "a." the remaining text is empty and the loop runs
    // once more.
    if (id.empty()) return Failf("empty %s identifier", what);
    if (!std::all_of(id.begin(), id.end(), IsIdentChar)) {
      return Failf("invalid character in %s identifier \"%.*s\"", what, int(id.size()), id.data());
    }
    if (numeric_strict && id.size() > 1 && id[0] == '0' && AllDigits(id)) {
      return Failf("leading zero in %s identifier \"%.*s\"", what, int(id.size()), id.data());
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Compares two digit strings without leading zeros by value.
std::strong_ordering CompareNumbers(const std::string& a, const std::string& b) {
  // The longer string is the larger number, so 9 comes before 10; at equal length, text order is
  // value order.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering CompareIdentifiers(const std::string& a, const std::string& b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::Parse(std::string_view text) {
  SemVer v;
  v.text_ = std::string(text);
  std::string_view rest = text;

  // The plus must be looked for first, because metadata may hold hyphens: in 1.2.3+a-b the hyphen
  // starts no pre-release.
  size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    QUOR_TRY(Identifiers(rest.substr(plus + 1), "build metadata", false));
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen splits, so 1.2.3-x-y has the single identifier "x-y".
  size_t hyphen = rest.find('-');
  if (hyphen != std::string_view::npos) {
    QUOR_TRY_ASSIGN(v.pre_, Identifiers(rest.substr(hyphen + 1), "pre-release", true));
    rest = rest.substr(0, hyphen);
  }
  int parts = 0;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (parts == 3) return Fail("more than three version numbers");
    // AllDigits is true for empty text, hence the separate test, which refuses 1..3.
    if (part.empty() || !AllDigits(part)) {
      return Failf("version number \"%.*s\" is not a number", int(part.size()), part.data());
    }
    if (part.size() > 1 && part[0] == '0') {
      return Failf("leading zero in version number \"%.*s\"", int(part.size()), part.data());
    }
    v.core_[parts++] = std::string(part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 3) return Fail("fewer than three version numbers");
  return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  for (int i = 0; i < 3; ++i) {
    if (auto c = CompareNumbers(a.core_[i], b.core_[i]); c != 0) return c;
  }
  if (a.pre_.empty() != b.pre_.empty()) {
    // A release follows its own pre-releases.
    return a.pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  size_t n = std::min(a.pre_.size(), b.pre_.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = CompareIdentifiers(a.pre_[i], b.pre_[i]); c != 0) return c;
  }
  // The shared identifiers are equal here, so the longer list is the later version: "b" comes
  // before "b.1".
  return a.pre_.size() <=> b.pre_.size();
}

}  // namespace quor::kesupdate
