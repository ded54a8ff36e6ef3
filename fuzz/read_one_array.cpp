// Fuzzes the stream reader of canonical arrays over the input as a stream of records,
// read whole and one byte at a time. Invariants: both ways give the same records and the
// same error text; each record read re-encodes to exactly the bytes it consumed, so the
// reader never reads past a record; the in-memory parser agrees on each record; and the
// end of the stream is reported as EndOfStream only when no byte is left.

#include "quorlib/util/canonical.h"
#include "quorlib/util/reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using quor::Bytes;
using quor::BytesView;
using quor::util::BytesReader;
using quor::util::EndOfStream;
using quor::util::JoinStringToBeSigned;
using quor::util::ReadOneArray;
using quor::util::Reader;
using quor::util::SplitStringToBeSigned;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class OneByteReader : public Reader {
 public:
  explicit OneByteReader(BytesView data) : inner_(data) {}
  quor::Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, 1); }
  size_t Remaining() const { return inner_.Remaining(); }

 private:
  BytesReader inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(reinterpret_cast<const char*>(data), size);
  BytesReader whole(input);
  OneByteReader slow(input);
  size_t consumed = 0;
  while (true) {
    const size_t before = whole.Remaining();
    auto record = ReadOneArray(whole);
    auto record_slow = ReadOneArray(slow);
    Check(whole.Remaining() == slow.Remaining());
    if (!record) {
      Check(!record_slow && record_slow.error().Text() == record.error().Text());
      if (record.error() == EndOfStream) {
        Check(record_slow.error() == EndOfStream);
        Check(before == 0 && whole.Remaining() == 0);
      }
      break;
    }
    Check(record_slow && *record_slow == *record);
    Check(!record->empty());
    const BytesView taken = input.substr(consumed, before - whole.Remaining());
    consumed += taken.size();
    Check(JoinStringToBeSigned(*record) == taken);
    auto split = SplitStringToBeSigned(taken);
    Check(split.has_value() && split->size() == record->size());
    for (size_t i = 0; i < split->size(); ++i) Check((*split)[i] == (*record)[i]);
  }

  // A whole input that the in-memory parser accepts as a non-empty list is one record.
  auto split = SplitStringToBeSigned(input);
  if (split && !split->empty()) {
    BytesReader again(input);
    auto record = ReadOneArray(again);
    Check(record.has_value() && again.Remaining() == 0 && record->size() == split->size());
    for (size_t i = 0; i < split->size(); ++i) Check((*split)[i] == (*record)[i]);
  }
  return 0;
}
