#include "quorappglue/glue/envelope.h"

#include <nlohmann/json.hpp>

#include "quorappglue/glue/json_writer.h"
#include "quorlib/quorlog/log.h"

namespace quor::glue {
namespace {

// A method name as it may appear in a log line: control bytes written as \xNN so that a
// name cannot start a line of its own.
std::string ForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += Sprintf("\\x%02x", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char* KindName(const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::object: return "map";
    case value_t::array: return "slice";
    case value_t::string: return "string";
    case value_t::boolean: return "bool";
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float: return "float64";
    default: return "invalid";
  }
}

}  // namespace

std::string genError(const Error& err) {
  std::string out = "{\"error\":";
  AppendJSONString(out, err.Text());
  out += ",\"result\":\"\"}";
  return out;
}

Result<const nlohmann::json*> unpackParamSlice(const nlohmann::json* params) {
  if (params == nullptr || params->is_null()) return Failf("Bad type: %s", "invalid");
  if (!params->is_array()) return Failf("Bad type: %s", KindName(*params));
  if (params->size() != 1) return Failf("Bad length: %zu", params->size());
  return &(*params)[0];
}

std::string Envelope::Run(const nlohmann::json& request) const {
  const nlohmann::json* method = nullptr;
  if (request.is_object()) {
    auto it = request.find("method");
    if (it != request.end()) method = &*it;
  }
  if (method == nullptr || !method->is_string()) {
    return genError(Error::New(Sprintf("Unknown method %s", "")));
  }
  const std::string& name = method->get_ref<const std::string&>();
  std::string logged = ForLog(name);
  quorlog::Logf("METHOD: %s", logged.c_str());
  const nlohmann::json* params = nullptr;
  auto it = request.find("params");
  if (it != request.end()) params = &*it;
  std::string reply = dispatch(name, params);
  quorlog::Logf("DONE METHOD: %s", logged.c_str());
  return reply;
}

std::string Envelope::dispatch(std::string_view name, const nlohmann::json* params) const {
  const RunnerFactory* make = table_.Find(name);
  if (make == nullptr) {
    return genError(Error::New("Unknown method " + std::string(name)));
  }
  std::unique_ptr<runner> record = (*make)();
  auto run = [&]() -> Result<std::string> {
    QUOR_TRY_ASSIGN(const nlohmann::json* object, unpackParamSlice(params));
    QUOR_TRY(DecodeParams(*object, *record));
    return record->Run();
  };
  Result<std::string> result = run();
  if (!result) {
    quorlog::Logf("Error: %s", result.error().c_str());
    return genError(result.error());
  }
  std::string reply = "{\"result\": ";
  reply += *result;
  reply += ", \"error\":\"\"}";
  return reply;
}

}  // namespace quor::glue
