/*
 * Stores and fetches the named fields of a container. The typed setters encode their value and
 * pass it to SetBytes, so a field carries no record of its type, and a reader must use the getter
 * that matches the setter. The getters look the name up in BytesData and tell a missing field by a
 * false flag, not by an error.
 */
#include "quorlib/events/container/container.h"

#include "quorlib/events/fields.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/util/canonical.h"

#include <nlohmann/json.hpp>

namespace quor::container {

// A second call with the same name replaces the value, whatever type was stored before.
void Container::SetBytes(std::string_view name, BytesView value) {
  BytesData.insert_or_assign(std::string(name), Bytes(value));
}

std::pair<Bytes, bool> Container::GetBytes(std::string_view name) const {
  auto it = BytesData.find(name);
  if (it == BytesData.end()) return {Bytes(), false};
  return {it->second, true};
}

void Container::SetByteArray(std::string_view name, const std::vector<Bytes>& list) {
  SetBytes(name, util::JoinStringToBeSigned(list));
}

std::pair<std::vector<Bytes>, bool> Container::GetByteArray(std::string_view name) const {
  auto it = BytesData.find(name);
  if (it == BytesData.end()) return {{}, false};
  auto parts = util::SplitStringToBeSigned(it->second);
  if (!parts) return {{}, false};
  return {std::vector<Bytes>(parts->begin(), parts->end()), true};
}

void Container::SetUint64(std::string_view name, uint64_t value) {
  SetBytes(name, events::EncodeUint64(value));
}

std::pair<uint64_t, bool> Container::GetUint64(std::string_view name) const {
  auto it = BytesData.find(name);
  // The size test is what allows the decoded result to be dereferenced unchecked on the next line.
  if (it == BytesData.end() || it->second.size() != 8) return {0, false};
  return {*events::DecodeUint64(it->second), true};
}

void Container::SetBool(std::string_view name, bool flag) {
  SetBytes(name, Bytes(1, flag ? '\x01' : '\x00'));
}

std::pair<bool, bool> Container::GetBool(std::string_view name) const {
  auto it = BytesData.find(name);
  if (it == BytesData.end()) return {false, false};
  // Emptiness is tested before the first byte is read. A first byte of 2 gives (false, true).
  return {!it->second.empty() && it->second[0] == '\x01', true};
}

Result<void> Container::SetJSON(std::string_view name, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  SetBytes(name, text);
  return Ok();
}

bool Container::GetJSON(std::string_view name, nlohmann::json& target) const {
  auto it = BytesData.find(name);
  if (it == BytesData.end()) return false;
  try {
    // If parse throws, the assignment never happens and target keeps its old value.
    target = nlohmann::json::parse(it->second);
  } catch (const std::exception& e) {
    quorlog::Logf("error: Error unmarshalling JSON: %s", e.what());
    return false;
  }
  return true;
}

}  // namespace quor::container
