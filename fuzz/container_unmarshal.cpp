// Fuzzes the container stream reader over the input read as a stream of containers, back
// to back. Invariants: no crash; the end of the stream is reported as EndOfStream only
// when no byte is left; every container that reads marshals to bytes that read back to a
// container marshalling to the same bytes; the typed getters accept any stored bytes; and
// reading in place (a reader holding the input) gives what reading it out of a stream
// gives: the same containers, the same error, the same bytes consumed.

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

// The input as a stream that lends nothing in place: at most 7 bytes per read.
class StreamOnly : public quor::util::Reader {
 public:
  explicit StreamOnly(quor::BytesView data) : inner_(data) {}
  quor::Result<size_t> Read(char* buf, size_t n) override {
    return inner_.Read(buf, n < 7 ? n : 7);
  }
  size_t Remaining() const { return inner_.Remaining(); }

 private:
  quor::util::BytesReader inner_;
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
  StreamOnly slow(BytesView(reinterpret_cast<const char*>(data), size));
  for (;;) {
    const size_t before = stream.Remaining();
    auto c = container::Unmarshal(stream, nullptr);
    auto c_slow = container::Unmarshal(slow, nullptr);
    Check(slow.Remaining() == stream.Remaining());
    Check(c.has_value() == c_slow.has_value());
    if (!c) {
      Check(c_slow.error().Text() == c.error().Text());
      Check((c.error() == util::EndOfStream) == (before == 0));
      return 0;
    }
    Check(c_slow->MarshalToBytes() == c->MarshalToBytes());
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
