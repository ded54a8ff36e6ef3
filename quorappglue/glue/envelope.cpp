#include "quorappglue/glue/envelope.h"

#include <nlohmann/json.hpp>

#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/method_table.h"
#include "quorlib/quorlog/log.h"

namespace quor::glue {
namespace {

// A method name as it may appear in a log line: cut at the logged-value length, control
// bytes written as \xNN so that a name cannot start a line of its own.
std::string ForLog(std::string_view name) {
  std::string cut = quorlog::CutValue(name);
  std::string out;
  out.reserve(cut.size());
  for (char c : cut) {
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

// The parameter object as the method rows see it: already decoded with the request.
class DecodedParam final : public ParamObject {
 public:
  explicit DecodedParam(const nlohmann::json& value) : value_(value) {}
  std::string_view Kind() const override { return KindName(value_); }
  Result<nlohmann::json> Decode() const override { return value_; }

 private:
  const nlohmann::json& value_;
};

}  // namespace

Result<const nlohmann::json*> unpackParamSlice(const nlohmann::json* params) {
  if (params == nullptr || params->is_null()) return Failf("Bad type: %s", "invalid");
  if (!params->is_array()) return Failf("Bad type: %s", KindName(*params));
  if (params->size() != 1) return Failf("Bad length: %zu", params->size());
  return &(*params)[0];
}

std::string ReplyBody(std::string_view error, const nlohmann::json& result) {
  std::string out = "{\n  \"error\": ";
  AppendJSONString(out, error);
  out += ",\n  \"result\": ";
  AppendJSON(out, result, /*indent=*/true, /*depth=*/1);
  out += "\n}";
  return out;
}

Result<std::string> Envelope::Run(const nlohmann::json& request, std::stop_token stop) const {
  const nlohmann::json* method = nullptr;
  if (request.is_object()) {
    auto it = request.find("method");
    if (it != request.end()) method = &*it;
  }
  if (method == nullptr || !method->is_string()) return ReplyBody("Unknown method ", "");
  const std::string& name = method->get_ref<const std::string&>();
  std::string logged = ForLog(name);
  quorlog::Logf("METHOD: %s", logged.c_str());
  const nlohmann::json* params = nullptr;
  auto it = request.find("params");
  if (it != request.end()) params = &*it;
  Result<nlohmann::json> result = dispatch(name, params, std::move(stop));
  quorlog::Logf("DONE METHOD: %s", logged.c_str());
  if (result) return ReplyBody("", *result);
  if (result.error().Is(UnusableResultError())) return Fail(result.error());
  return ReplyBody(result.error().Text(), "");
}

Result<nlohmann::json> Envelope::dispatch(std::string_view name, const nlohmann::json* params,
                                          std::stop_token stop) const {
  MethodFn run = table_.Find(name);
  if (run == nullptr) return Fail("Unknown method " + std::string(name));
  CallContext ctx;
  ctx.config = &config_;
  ctx.stop = std::move(stop);
  ctx.sessions = sessions_;
  auto call = [&]() -> Result<nlohmann::json> {
    QUOR_TRY_ASSIGN(const nlohmann::json* object, unpackParamSlice(params));
    return run(DecodedParam(*object), ctx);
  };
  Result<nlohmann::json> result = call();
  if (!result && !result.error().Is(UnusableResultError())) {
    quorlog::Logf("Error: %s", quorlog::CutValue(result.error().Text()).c_str());
  }
  return result;
}

}  // namespace quor::glue
