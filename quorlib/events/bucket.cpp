/*
 * Turns a list of events into one canonical array and back, and drops repeated events in place.
 */
#include "quorlib/events/bucket.h"

#include "quorlib/events/serialize.h"
#include "quorlib/util/canonical.h"

#include <string_view>
#include <unordered_set>

namespace quor::events {

Bytes EventBucket::Marshal() const {
  std::vector<Bytes> parts;
  parts.reserve(size());
  for (const Event& ev : *this) parts.push_back(ev.Serialize());
  return util::JoinStringToBeSigned(parts);
}

void EventBucket::Dedup() {
  // Views of the hashes of the events kept, at their final places (a place below `keep`
  // is not written again).
  std::unordered_set<std::string_view> seen;
  seen.reserve(size());
  size_t keep = 0;
  for (size_t i = 0; i < size(); ++i) {
    if (seen.contains((*this)[i].Footer.Hash)) continue;
    // The test keeps an event that is already in place from being moved onto itself, which could
    // lose its contents.
    if (keep != i) (*this)[keep] = std::move((*this)[i]);
    // The view is taken at the final place, after the move. One taken at `i` could refer to text
    // that has moved away, and later repeats would be missed.
    seen.insert((*this)[keep].Footer.Hash);
    ++keep;
  }
  if (keep != size()) erase(begin() + static_cast<ptrdiff_t>(keep), end());
}

Result<EventBucket> UnmarshalEventBucket(BytesView data, Backend* backend) {
  QUOR_TRY_ASSIGN(auto parts, util::SplitStringToBeSigned(data));
  EventBucket bucket;
  bucket.reserve(parts.size());
  for (BytesView part : parts) {
    QUOR_TRY_ASSIGN(Event ev, DeserializeEvent(part, backend));
    bucket.push_back(std::move(ev));
  }
  return bucket;
}

}  // namespace quor::events
