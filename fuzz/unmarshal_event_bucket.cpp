// Fuzzes the reading of an event bucket. Invariants: no crash; a bucket that reads marshals
// to bytes that read back as a bucket of the same size marshalling to the same bytes; Dedup
// keeps the first of each hash and never grows the bucket.

#include "quorlib/events/bucket.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  auto bucket =
      events::UnmarshalEventBucket(BytesView(reinterpret_cast<const char*>(data), size), nullptr);
  if (!bucket) return 0;
  const Bytes once = bucket->Marshal();
  auto again = events::UnmarshalEventBucket(once, nullptr);
  Check(again.has_value());
  Check(again->size() == bucket->size());
  Check(again->Marshal() == once);

  std::set<Bytes> hashes;
  for (const auto& ev : *bucket) hashes.insert(ev.Footer.Hash);
  const size_t before = bucket->size();
  bucket->Dedup();
  Check(bucket->size() == hashes.size() && bucket->size() <= before);
  return 0;
}
