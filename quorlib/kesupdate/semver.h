#pragma once

// Semantic versions (Semantic Versioning 2.0.0): strict parsing and precedence.
//
// Numbers are kept as their digit strings and compared by length first, so a version
// with a component past 2^64 parses and orders by value instead of overflowing.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "quorlib/quorerr/error.h"

namespace quor::kesupdate {

// One parsed version: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].
class SemVer {
 public:
  // Parses `text` strictly: three numeric parts without leading zeros; a pre-release of
  // non-empty dot-separated identifiers of [0-9A-Za-z-], numeric ones without leading
  // zeros; build metadata of non-empty identifiers of the same characters. No "v" prefix,
  // no blanks. The error names what is wrong.
  static Result<SemVer> Parse(std::string_view text);

  // The text it was parsed from, build metadata included.
  const std::string& String() const { return text_; }

  // Precedence: build metadata is ignored; a version with a pre-release precedes the same
  // version without; pre-release identifiers compare numerically when both are numeric,
  // numeric below alphanumeric, alphanumeric ones in ASCII order, and a longer list
  // follows an equal shorter one. "Equal" means neither precedes the other.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

 private:
  std::string text_;
  std::string core_[3];              // major, minor, patch as digit strings
  std::vector<std::string> pre_;     // pre-release identifiers, empty when none
};

}  // namespace quor::kesupdate
