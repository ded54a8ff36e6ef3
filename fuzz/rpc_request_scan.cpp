// Fuzzes the two-pass reading of RPC request bodies against the JSON library's decoder.
// The scan reads the bytes as they came (without NUL bytes, which the endpoint refuses
// first), the decoder the same bytes made valid UTF-8. The scan must refuse exactly what
// the decoder refuses and keep what a decoded object holds: the "token" and "method" texts
// (once repaired), the shape of "params", and its first element decoded to an equal value.
// The light reading of the token must take every body the decoder takes, with its token.

#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/request_scan.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using json = nlohmann::json;
using quor::glue::RPCRequestScan;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "slice";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "invalid";
    default:
      return "float64";
  }
}

std::optional<std::string> Text(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> Repaired(std::string_view body,
                                    const std::optional<quor::glue::TextSpan>& text) {
  if (!text) return std::nullopt;
  return quor::glue::ToValidUTF8(quor::glue::DecodeText(body, *text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::erase(body, '\0');
  json doc = json::parse(quor::glue::ToValidUTF8(body), nullptr, /*allow_exceptions=*/false);
  std::optional<RPCRequestScan> scan = quor::glue::ScanRPCRequest(body);
  std::optional<quor::glue::RPCTokenScan> light = quor::glue::ScanRPCToken(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    Check(!scan);
    return 0;
  }
  Check(scan.has_value() && light.has_value());
  Check(scan->is_null == doc.is_null());
  if (doc.is_null()) return 0;
  Check(Repaired(body, scan->token) == Text(doc, "token"));
  Check(Repaired(body, light->token) == Text(doc, "token"));
  Check(Repaired(body, scan->method) == Text(doc, "method"));
  auto params = doc.find("params");
  Check(scan->params_kind.has_value() == (params != doc.end()));
  if (params == doc.end()) return 0;
  Check(*scan->params_kind == KindOf(*params));
  if (!params->is_array()) return 0;
  Check(scan->params_length == params->size());
  if (params->empty()) return 0;
  Check(scan->first_param_kind == KindOf((*params)[0]));
  quor::Result<json> element = quor::glue::DecodeParamElement(body, *scan);
  Check(element.has_value() && *element == (*params)[0]);
  return 0;
}
