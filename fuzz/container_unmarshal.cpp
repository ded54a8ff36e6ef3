// Fuzzes the container stream reader over the input read as a stream of containers, back
// to back. Invariants: no crash; the end of the stream is reported as EndOfStream only
// when no byte is left; every container that reads marshals to bytes that read back to a
// container marshalling to the same bytes; the typed getters accept any stored bytes.

#include "quorlib/events/container/container.h"
#include "quorlib/quorlog/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Drops log lines (skipped events are logged).
class NullSink : public quor::quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  static const bool quiet = [] {
    quorlog::SetSink(std::make_shared<NullSink>());
    return true;
  }();
  (void)quiet;

  util::BytesReader stream(BytesView(reinterpret_cast<const char*>(data), size));
  for (;;) {
    const size_t before = stream.Remaining();
    auto c = container::Unmarshal(stream, nullptr);
    if (!c) {
      Check((c.error() == util::EndOfStream) == (before == 0));
      return 0;
    }
    Check(stream.Remaining() < before);  // a container consumes at least one record
    for (const auto& [name, value] : c->BytesData) {
      (void)c->GetUint64(name);
      (void)c->GetBool(name);
      (void)c->GetByteArray(name);
    }
    const Bytes once = c->MarshalToBytes();
    util::BytesReader again_stream(once);
    auto again = container::Unmarshal(again_stream, nullptr);
    Check(again.has_value());
    Check(again_stream.Remaining() == 0);
    Check(again->MarshalToBytes() == once);
  }
}
