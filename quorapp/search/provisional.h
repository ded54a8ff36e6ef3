#pragma once

// PROVISIONAL: the least of the search address and the search errors that the channel
// statements need, until the parser and the error helpers of the search package land here.
// Replaced by them when the branches meet.

#include "quorlib/quorerr/error.h"
#include "quorlib/quorlog/log.h"

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::client_backend {
struct MessageRow;
}

namespace quor::search {

using fileType = int;

// The extensions of a file class (without the dot), in table order; none for an unknown
// class.
inline std::span<const std::string_view> fileExtensionsOf(fileType type) {
  static constexpr std::string_view kImage[] = {"jpg", "gif", "png", "bmp", "jpeg"};
  static constexpr std::string_view kGif[] = {"gif"};
  static constexpr std::string_view kPdf[] = {"pdf"};
  static constexpr std::string_view kSheet[] = {"xls", "xlsx", "ods"};
  static constexpr std::string_view kWord[] = {"doc", "docx", "odt"};
  static constexpr std::string_view kText[] = {"txt", "doc", "docx", "odt"};
  static constexpr std::string_view kZip[] = {"zip"};
  switch (type) {
    case 0: return kImage;
    case 1: return kGif;
    case 2: return kPdf;
    case 3: return kSheet;
    case 4: return kWord;
    case 5: return kText;
    case 6: return kZip;
    default: return {};
  }
}

struct urlConfig {
  std::string text;
  std::string channel;
  std::string org;
  std::string priorityChannel;
  std::string priorityOrg;
  bool resultsAttachments = false;
  bool resultsMessages = false;
  std::optional<std::set<fileType>> fileTypes;
  bool mentionsOnly = false;
  bool noUnread = false;
  bool noRead = false;
  uint64_t dateFrom = 0;
  uint64_t dateTo = 0;
};

// Logs err and returns the search error: err's text, with err as its cause.
inline Error panicError(const Error& err) {
  quorlog::Logf("%s", err.c_str());
  return err.WithText(err.Text());
}

// Logs err and returns the search error with the filled format as text, err as its cause.
inline Error panicErrorf(const Error& err, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline Error panicErrorf(const Error& err, const char* format, ...) {
  quorlog::Logf("%s", err.c_str());
  va_list args;
  va_start(args, format);
  std::string text = Vsprintf(format, args);
  va_end(args);
  return err.WithText(std::move(text));
}

using timeT = uint32_t;
using SumT = uint32_t;
struct sortedTimeSpan {
  timeT time = 0;
  SumT sum = 0;
  friend bool operator==(const sortedTimeSpan&, const sortedTimeSpan&) = default;
};
struct sortedTimeSpans : std::vector<sortedTimeSpan> {
  void SumUp() {
    SumT total = 0;
    for (auto& s : *this) s.sum = total += s.sum;
  }
};
using sortedMessages = std::vector<std::shared_ptr<client_backend::MessageRow>>;

// The leaves' side of the result tree.
class resultManager {
 public:
  virtual ~resultManager() = default;
  virtual Result<sortedMessages> ResultsForTimespan(timeT from, timeT to) = 0;
  virtual Result<sortedTimeSpans> SortedTimeSpans() = 0;
};

}  // namespace quor::search
