/*
 * Converts integration profiles and inbound message contents between JSON text and C++ records.
 * Reading binds a local record to a JSONRecord, decodes into it and returns it only on success;
 * writing builds an ordered object by hand, with the same member names as the reader. A member
 * added to one side must therefore be added to the other.
 */
#include "quorlib/types/integration.h"

#include "quorlib/types/json_record.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

namespace quor::types {
namespace {

JSONRecord ProfileRecord(IntegrationProfile& p) {
  JSONRecord r("IntegrationProfile");
  r.Base64("integrationPubId", &p.IntegrationPubID)
      .Base64("content", &p.Content)
      .Uint64("creationTime", &p.CreationTime)
      .Uint64("updateTime", &p.UpdateTime);
  return r;
}

}  // namespace

Result<IntegrationProfile> UnmarshalIntegrationProfile(std::string_view json) {
  IntegrationProfile p;
  // A failed decode may have filled some members already; returning here drops that partial
  // profile with `p`.
  QUOR_TRY(ProfileRecord(p).DecodeText(json));
  return p;
}

Result<std::vector<IntegrationProfile>> UnmarshalIntegrationProfiles(std::string_view json) {
  return DecodeRecordArrayText<IntegrationProfile>(json, "[]IntegrationProfile", ProfileRecord);
}

Bytes MarshalIntegrationProfile(const IntegrationProfile& profile) {
  // Base64 text and numbers only: the writer cannot fail.
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so these assignments fix the order of the output. The
  // plain json type would sort the keys and put "content" first.
  j["integrationPubId"] = util::Base64Std(profile.IntegrationPubID);
  j["content"] = util::Base64Std(profile.Content);
  j["creationTime"] = profile.CreationTime;
  j["updateTime"] = profile.UpdateTime;
  return j.dump();
}

Result<InboundIntegrationMessageContent> UnmarshalInboundIntegrationMessageContent(
    std::string_view json) {
  InboundIntegrationMessageContent c;
  JSONRecord r("InboundIntegrationMessageContent");
  r.Text("text", &c.Text).Base64("data", &c.Data);
  QUOR_TRY(r.DecodeText(json));
  return c;
}

Result<Bytes> MarshalInboundIntegrationMessageContent(
    const InboundIntegrationMessageContent& content) {
  nlohmann::ordered_json j;
  // The text goes in as it is, unlike the base64 members, so its bytes reach the writer's UTF-8
  // check.
  j["text"] = content.Text;
  j["data"] = util::Base64Std(content.Data);
  try {
    // dump() throws on bytes that are not UTF-8; the catch turns that into an error result for the
    // caller.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONExceptionText(e));
  }
}

}  // namespace quor::types
