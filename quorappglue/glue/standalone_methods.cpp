#include "quorappglue/glue/standalone_methods.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorappglue/kestivoncode/kestivoncode.h"
#include "quorappglue/linktag/detect.h"

namespace quor::glue {
namespace {

// The member for field `name`: the exact key, else the first key equal to it without
// regard to ASCII case; nullptr when absent or null.
const nlohmann::json* Member(const nlohmann::json& params, std::string_view name) {
  if (auto it = params.find(name); it != params.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string& key = it.key();
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return it->is_null() ? nullptr : &*it;
    }
  }
  return nullptr;
}

const char* TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "map";
    default: return "float64";
  }
}

// "%d error(s) decoding:\n\n* …", the lines sorted; success when there are none.
Result<void> DecodingResult(std::vector<std::string> lines) {
  if (lines.empty()) return Ok();
  std::sort(lines.begin(), lines.end());
  std::string text = Sprintf("%zu error(s) decoding:\n\n", lines.size());
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n* " : "* ") + lines[i];
  return Fail(std::move(text));
}

}  // namespace

Result<void> DetectLinkTagArgs::DecodeFields(const nlohmann::json& params) {
  std::vector<std::string> errors;
  if (const auto* v = Member(params, "Url")) {
    if (v->is_string()) {
      Url = v->get<std::string>();
    } else {
      errors.push_back(
          Sprintf("'Url' expected type 'string', got unconvertible type '%s'", TypeName(*v)));
    }
  }
  return DecodingResult(std::move(errors));
}

Result<std::string> DetectLinkTagArgs::Run() {
  QUOR_TRY_ASSIGN(auto href, linktag::DetectLinkTag(Url));
  return href ? nlohmann::json(*href).dump() : std::string("null");
}

Result<void> EncodeKestivonCodeSymbolsArgs::DecodeFields(const nlohmann::json& params) {
  std::vector<std::string> errors;
  const auto* v = Member(params, "Data");
  if (v != nullptr && !v->is_array()) {
    errors.push_back(Sprintf("'Data': source data must be an array or slice, got %s", KindName(*v)));
  } else if (v != nullptr) {
    Data.assign(v->size(), '\0');
    for (size_t i = 0; i < v->size(); ++i) {
      const auto& e = (*v)[i];
      if (e.is_number_unsigned() || e.is_number_integer()) {
        if (e.is_number_integer() && e.get<int64_t>() < 0) {
          errors.push_back(Sprintf("cannot parse 'Data[%zu]', %f overflows uint8", i, e.get<double>()));
        } else {
          Data[i] = static_cast<char>(e.get<uint64_t>() & 0xFF);
        }
      } else if (e.is_number_float()) {
        const double d = e.get<double>();
        if (d < 0 || std::isnan(d)) {
          errors.push_back(Sprintf("cannot parse 'Data[%zu]', %f overflows uint8", i, d));
        } else {
          // The fraction dropped, the low eight bits kept, whatever the size.
          Data[i] = static_cast<char>(static_cast<int>(std::fmod(std::trunc(d), 256.0)));
        }
      } else if (!e.is_null()) {
        errors.push_back(Sprintf("'Data[%zu]' expected type 'uint8', got unconvertible type '%s'",
                                 i, TypeName(e)));
      }
    }
  }
  return DecodingResult(std::move(errors));
}

Result<std::string> EncodeKestivonCodeSymbolsArgs::Run() {
  QUOR_TRY_ASSIGN(auto symbols, kestivoncode::BytesToSymbols(Data));
  return nlohmann::json(symbols).dump();
}

void AddStandaloneMethods(MethodTable& table) {
  table.Add<DetectLinkTagArgs>("DetectLinkTag");
  table.Add<EncodeKestivonCodeSymbolsArgs>("EncodeKestivonCodeSymbols");
}

}  // namespace quor::glue
