#pragma once

// A line of the process-wide logger (log.h) given as its pieces.

#include <initializer_list>
#include <string_view>

namespace quor::quorlog {

// Log of the concatenation of `parts`, without making it first and without a format to
// read: for lines logged very often whose pieces are at hand.
void LogParts(std::initializer_list<std::string_view> parts);

}  // namespace quor::quorlog
