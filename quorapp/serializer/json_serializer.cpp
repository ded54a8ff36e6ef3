// The version 3 body: a JSON object of members.

#include "quorapp/serializer/serializer.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace quor::serializer {
namespace {

// The one member that holds the message text; compared exactly, case included.
constexpr const char* kTextKey = "Text";

// True when `value` nests objects and arrays deeper than `max` levels. Iterative, so that
// any depth can be measured.
bool NestsDeeperThan(const nlohmann::json& value, int max) {
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > max) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

// The version byte followed by the compact JSON of `members` (keys in byte order: the
// library's objects are ordered maps). Throws the library's exception on a text that is not
// valid UTF-8.
Bytes Write(const nlohmann::json& members) {
  Bytes out(1, static_cast<char>(kJSONVersion));
  out.append(members.dump());
  return out;
}

class JsonSerializer final : public Serializer {
 public:
  // `members` is an object or null, nested no deeper than kMaxJSONNesting.
  explicit JsonSerializer(nlohmann::json members) : members_(std::move(members)) {}

  Result<void> Get(GetTarget target) const override {
    if (const types::JSONRecord* const* record = std::get_if<const types::JSONRecord*>(&target)) {
      if (*record == nullptr) return Fail("Error at JSON.Get: no target");
      auto r = (*record)->Decode(members_);
      if (!r) return Fail(r.error().WithText("Error at JSON.Get: " + r.error().Text()));
      return Ok();
    }
    if (std::get<std::string*>(target) == nullptr) return Fail("Error at JSON.Get: no target");
    if (members_.is_null()) return Ok();
    return Fail("Error at JSON.Get: cannot unmarshal object into value of type string");
  }

  Result<Bytes> ReSerializeForStorage() const override {
    if (!members_.is_object()) return Bytes();
    nlohmann::json rest = members_;
    rest.erase(kTextKey);
    if (rest.empty()) return Bytes();
    try {
      return Write(rest);
    } catch (const nlohmann::json::exception& e) {
      return Failf("Error at ReSerializeForStorage in JSON: %s",
                   types::JSONExceptionText(e).c_str());
    }
  }

  Result<Bytes> Serialize() const override {
    try {
      return Write(members_);
    } catch (const nlohmann::json::exception& e) {
      return Failf("Error serializing JSON: %s", types::JSONExceptionText(e).c_str());
    }
  }

  uint8_t Version() const override { return kJSONVersion; }
  const nlohmann::json* Members() const override { return &members_; }

 private:
  nlohmann::json members_;
};

Result<void> CheckMembers(const nlohmann::json& members) {
  if (!members.is_object() && !members.is_null()) {
    return Failf("Error at creating JSON serializer: cannot unmarshal %s into value of type object",
                 std::string(types::JSONKindName(members)).c_str());
  }
  if (NestsDeeperThan(members, kMaxJSONNesting)) {
    return Failf("Error at creating JSON serializer: nesting deeper than %d levels",
                 kMaxJSONNesting);
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Serializer>> NewJSONSerializer(const nlohmann::json& members) {
  QUOR_TRY(CheckMembers(members));
  return std::unique_ptr<Serializer>(std::make_unique<JsonSerializer>(members));
}

Result<std::unique_ptr<Serializer>> NewJSONSerializerFromData(BytesView data) {
  nlohmann::json members;
  try {
    members = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Failf("Error at creating JSON serializer: %s", types::JSONExceptionText(e).c_str());
  }
  QUOR_TRY(CheckMembers(members));
  return std::unique_ptr<Serializer>(std::make_unique<JsonSerializer>(std::move(members)));
}

}  // namespace quor::serializer
