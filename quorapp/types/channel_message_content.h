#pragma once

// The content of a channel's name message: its name and purpose.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <string>
#include <string_view>

namespace quor::apptypes {

// The JSON object {"name":..., "purpose":...}, members in this order. Not a message body:
// it has no version byte.
struct ChannelMessageContent {
  std::string Name;
  std::string Purpose;

  friend bool operator==(const ChannelMessageContent&, const ChannelMessageContent&) = default;
};

// The compact JSON of `content`. Fails with the writer's message when a text is not valid
// UTF-8.
Result<Bytes> MarshalChannelMessageContent(const ChannelMessageContent& content);

// Reads a JSON object: members matched to "name" and "purpose" without regard to case,
// others ignored, absent or null ones left empty. Errors give the parser's message or name
// the member of the wrong type.
Result<ChannelMessageContent> UnmarshalChannelMessageContent(std::string_view json);

}  // namespace quor::apptypes
