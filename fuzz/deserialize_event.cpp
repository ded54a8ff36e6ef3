// Fuzzes the reading of one serialized event. Invariants: parsing never crashes; an event
// that parses can be hashed, verified (against no Backend) and unwrapped without crashing;
// its serialization parses again and serializes to the very same bytes (a lenient read is
// normalised once and then stable).

#include "quorlib/events/event.h"
#include "quorlib/events/serialize.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  auto ev = events::DeserializeEvent(BytesView(reinterpret_cast<const char*>(data), size), nullptr);
  if (!ev) return 0;
  (void)ev->PartsAsByteArrays();
  (void)ev->IsSigned();
  (void)ev->AuthorExpected();
  (void)ev->VerifyHash();
  (void)ev->Verify();
  (void)ev->Decapsulate();

  const Bytes once = ev->Serialize();
  auto again = events::DeserializeEvent(once, nullptr);
  Check(again.has_value());
  Check(again->Serialize() == once);
  Check(again->hash() == ev->hash());
  return 0;
}
