#pragma once

// The records of integrations: the profile of an integration as the server hands it to the
// store, and the content of an inbound integration message.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor::types {

// The profile of an integration. JSON members, in this order: "integrationPubId" and
// "content" (standard base64), "creationTime" and "updateTime" (milliseconds since the epoch).
struct IntegrationProfile {
  Bytes IntegrationPubID;
  Bytes Content;
  uint64_t CreationTime = 0;
  uint64_t UpdateTime = 0;

  friend bool operator==(const IntegrationProfile&, const IntegrationProfile&) = default;
};

// The JSON object inside an inbound integration message: "text", and "data" (standard
// base64 of a JSON object body without version byte).
struct InboundIntegrationMessageContent {
  std::string Text;
  Bytes Data;

  friend bool operator==(const InboundIntegrationMessageContent&,
                         const InboundIntegrationMessageContent&) = default;
};

// Reads one profile from a JSON object (keys matched without regard to case, unknown keys
// ignored, null gives the empty profile). Errors name the parser's or decoder's cause.
Result<IntegrationProfile> UnmarshalIntegrationProfile(std::string_view json);
// Reads a JSON array of profiles; null gives the empty list.
Result<std::vector<IntegrationProfile>> UnmarshalIntegrationProfiles(std::string_view json);
// The JSON object of one profile, members in field order.
Bytes MarshalIntegrationProfile(const IntegrationProfile& profile);

// Reads the content of an inbound integration message, as UnmarshalIntegrationProfile.
Result<InboundIntegrationMessageContent> UnmarshalInboundIntegrationMessageContent(
    std::string_view json);
// The JSON object {"text":...,"data":...}. Fails when the text is not valid UTF-8.
Result<Bytes> MarshalInboundIntegrationMessageContent(
    const InboundIntegrationMessageContent& content);

}  // namespace quor::types
