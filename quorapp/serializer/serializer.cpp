// Reading a body by its version byte.

#include "quorapp/serializer/serializer.h"

#include "quorlib/quorlog/log.h"

namespace quor::serializer {

Result<std::unique_ptr<Serializer>> NewFromData(BytesView data) {
  if (data.empty()) return Fail("Unreadable input");
  const auto version = static_cast<uint8_t>(data.front());
  switch (version) {
    case kUtf8Version:
      return NewUtf8Serializer(std::string(data.substr(1)));
    case kJSONVersion:
      return NewJSONSerializerFromData(data.substr(1));
    default:
      // A body from a newer or broken writer still shows: as text, version byte included.
      quorlog::Logf("warn: Unknown serializer version %d, defaulting to Utf8\n", version);
      return NewUtf8Serializer(std::string(data));
  }
}

std::optional<std::string> TakeUtf8Text(Bytes& data) {
  if (data.empty() || static_cast<uint8_t>(data.front()) != kUtf8Version) return std::nullopt;
  data.erase(0, 1);
  return std::move(data);
}

}  // namespace quor::serializer
