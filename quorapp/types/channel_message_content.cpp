/*
 * Converts a channel's name and purpose to JSON text and back, reporting failures as Result
 * errors.
 */
#include "quorapp/types/channel_message_content.h"

#include "quorlib/types/json_record.h"

#include <nlohmann/json.hpp>

namespace quor::apptypes {

Result<Bytes> MarshalChannelMessageContent(const ChannelMessageContent& content) {
  // Writes members in the order they are assigned below.
  nlohmann::ordered_json j;
  j["name"] = content.Name;
  j["purpose"] = content.Purpose;
  try {
    // Throws on text that is not valid UTF-8; the catch turns that into an error.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(types::JSONExceptionText(e));
  }
}

Result<ChannelMessageContent> UnmarshalChannelMessageContent(std::string_view json) {
  ChannelMessageContent c;
  types::JSONRecord r("ChannelMessageContent");
  r.Text("name", &c.Name).Text("purpose", &c.Purpose);
  QUOR_TRY(r.DecodeText(json));
  return c;
}

}  // namespace quor::apptypes
