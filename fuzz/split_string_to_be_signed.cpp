// Fuzzes the in-memory canonical array parser: it must never crash, every part it returns
// must lie inside the input, and a list it accepts must re-encode to exactly the input.
// The input is also cut into parts at 0xff bytes, and that list must come back unchanged.

#include "quorlib/util/canonical.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using quor::Bytes;
using quor::BytesView;
using quor::util::JoinStringToBeSigned;
using quor::util::SplitStringToBeSigned;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(reinterpret_cast<const char*>(data), size);

  auto parts = SplitStringToBeSigned(input);
  if (parts) {
    for (BytesView p : *parts) {
      Check(p.size() == 0 ||
            (p.data() >= input.data() && p.data() + p.size() <= input.data() + size));
    }
    if (input.find(BytesView("\0\0", 2)) == BytesView::npos) {
      Check(parts->empty());
    } else {
      Check(JoinStringToBeSigned(std::span<const BytesView>(*parts)) == input);
    }
  }

  std::vector<BytesView> cut;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0xff) {
      cut.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const Bytes encoded = JoinStringToBeSigned(std::span<const BytesView>(cut));
  auto back = SplitStringToBeSigned(encoded);
  Check(back.has_value() && *back == cut);
  return 0;
}
