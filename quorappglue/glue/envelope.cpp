#include "quorappglue/glue/envelope.h"

#include "quorappglue/glue/json_writer.h"
#include "quorappglue/glue/method_table.h"
#include "quorappglue/glue/request_scan.h"
#include "quorlib/quorlog/log.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quor::glue {
namespace {

// A method name as it may appear in a log line: cut at the logged-value length, bytes that
// are not UTF-8 replaced (the name comes as it was sent), control bytes written as \xNN so
// that a name cannot start a line of its own.
std::string ForLog(std::string_view name) {
  std::string cut = ToValidUTF8(quorlog::CutValue(name));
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

// The parameter object as the method rows see it: decoded from the body on demand.
class ScannedParam final : public ParamObject {
 public:
  // `owner`, when not null, holds `body` and is freed once the object has been decoded.
  ScannedParam(std::string_view kind, const RPCRequestScan& request, std::string_view body,
               BodyText* owner)
      : kind_(kind), request_(request), body_(body), owner_(owner) {}
  std::string_view Kind() const override { return kind_; }
  Result<nlohmann::json> Decode() const override {
    Result<nlohmann::json> object = DecodeParamElement(body_, request_);
    if (owner_ != nullptr) FreeNow(*owner_);
    return object;
  }

 private:
  const std::string_view kind_;
  const RPCRequestScan& request_;
  const std::string_view body_;
  BodyText* const owner_;
};

}  // namespace

Result<std::string_view> unpackParamSlice(const RPCRequestScan& request) {
  if (!request.params_kind || *request.params_kind == "invalid")
    return Failf("Bad type: %s", "invalid");
  if (*request.params_kind != "slice") {
    return Failf("Bad type: %.*s", static_cast<int>(request.params_kind->size()),
                 request.params_kind->data());
  }
  if (request.params_length != 1) return Failf("Bad length: %zu", request.params_length);
  return request.first_param_kind;
}

namespace {

// The reply's text up to its result.
void AppendReplyHead(std::string& out, std::string_view error) {
  out += "{\n  \"error\": ";
  AppendJSONString(out, error);
  out += ",\n  \"result\": ";
}
constexpr std::string_view kReplyTail = "\n}";

// The reply around a result that `write_result` appends.
template <class WriteResult>
std::string Reply(std::string_view error, WriteResult&& write_result) {
  std::string out;
  AppendReplyHead(out, error);
  write_result(out);
  out += kReplyTail;
  return out;
}

}  // namespace

std::string ReplyBody(std::string_view error, const nlohmann::json& result) {
  return Reply(error, [&](std::string& out) {
    AppendJSON(out, result, /*indent=*/true, kResultDepth);
  });
}

std::string ReplyBody(std::string_view error, const MethodValue& result) {
  if (const auto* value = std::get_if<nlohmann::json>(&result)) return ReplyBody(error, *value);
  const std::string& text = std::get<WrittenResult>(result).text;
  return Reply(error, [&](std::string& out) {
    out.reserve(out.size() + text.size() + 2);
    out += text;
  });
}

std::string ReplyBody(std::string_view error, MethodValue&& result) {
  auto* written = std::get_if<WrittenResult>(&result);
  if (written == nullptr) return ReplyBody(error, std::as_const(result));
  // The head goes in front of the written text, which usually has room for it and the tail.
  std::string head;
  AppendReplyHead(head, error);
  std::string out = std::move(written->text);
  out.reserve(head.size() + out.size() + kReplyTail.size());
  out.insert(0, head);
  out += kReplyTail;
  return out;
}

Result<std::string> Envelope::Run(const RPCRequestScan& request, std::string_view body,
                                  std::stop_token stop, ClientLink client) const {
  return RunCall(request, body, nullptr, std::move(stop), std::move(client));
}

Result<std::string> Envelope::RunTakingBody(const RPCRequestScan& request, BodyText& body,
                                            std::stop_token stop, ClientLink client) const {
  return RunCall(request, body, &body, std::move(stop), std::move(client));
}

Result<std::string> Envelope::RunCall(const RPCRequestScan& request, std::string_view body,
                                      BodyText* owner, std::stop_token stop,
                                      ClientLink client) const {
  if (!request.method) return ReplyBody("Unknown method ", nlohmann::json(""));
  const std::string name = DecodeText(body, *request.method);
  std::string logged = ForLog(name);
  quorlog::Logf("METHOD: %s", logged.c_str());
  Result<MethodValue> result =
      DispatchCall(name, request, body, owner, std::move(stop), std::move(client));
  quorlog::Logf("DONE METHOD: %s", logged.c_str());
  if (result) return ReplyBody("", std::move(*result));
  if (result.error().Is(UnusableResultError())) return Fail(result.error());
  return ReplyBody(result.error().Text(), nlohmann::json(""));
}

Result<MethodValue> Envelope::dispatch(std::string_view name, const RPCRequestScan& request,
                                       std::string_view body, std::stop_token stop,
                                       ClientLink client) const {
  return DispatchCall(name, request, body, nullptr, std::move(stop), std::move(client));
}

Result<MethodValue> Envelope::DispatchCall(std::string_view name, const RPCRequestScan& request,
                                           std::string_view body, BodyText* owner,
                                           std::stop_token stop, ClientLink client) const {
  MethodFn run = table_.Find(name);
  if (run == nullptr) return Fail("Unknown method " + std::string(name));
  CallContext ctx;
  ctx.config = &config_;
  ctx.stop = std::move(stop);
  ctx.sessions = sessions_;
  ctx.registry = registry_;
  ctx.client = std::move(client);
  auto call = [&]() -> Result<MethodValue> {
    QUOR_TRY_ASSIGN(std::string_view kind, unpackParamSlice(request));
    return run(ScannedParam(kind, request, body, owner), ctx);
  };
  Result<MethodValue> result = call();
  if (!result && !result.error().Is(UnusableResultError())) {
    quorlog::Logf("Error: %s", quorlog::CutValue(result.error().Text()).c_str());
  }
  return result;
}

}  // namespace quor::glue
