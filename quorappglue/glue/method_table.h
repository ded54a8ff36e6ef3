#pragma once

// The method table of the RPC endpoint: method name to one row. A method is an argument
// record type, its fields the method's parameters and its member
//
//   Result<nlohmann::json> Run(CallContext& ctx);   (or Result<MethodValue>)
//
// the method's behaviour, normally one call of an application operation. What every method
// shares is written once, in the row that MethodTable::Add makes for the record: a fresh
// record per call, the decoding of the parameter object into it, the session check for a
// record with a `SessionID` field, and the result conventions below.
//
// A record that has parameters lists them in a field table (`static auto Fields()`,
// arg_decoder.h), from which the one decoder fills it; a record without a table takes any
// object. Only a record with a table makes the endpoint decode the parameter object at
// all.
//
// The table is filled once before serving begins and only read afterwards, so lookups need
// no lock. Every method file includes this header and the JSON library with it; the
// endpoint's own headers do not.

#include "quorappglue/glue/arg_decoder.h"
#include "quorappglue/glue/call_context.h"
#include "quorappglue/glue/method_value.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor::glue {

// The one parameter object of a call, decoded only when the method's record asks for it.
class ParamObject {
 public:
  virtual ~ParamObject() = default;
  // The kind of the value, known without decoding it: "map" for an object, "slice" for an
  // array, "string", "float64" for a number, "bool", "invalid" for null.
  virtual std::string_view Kind() const = 0;
  // The value, decoded; called at most once per call. Fails only when it cannot be had.
  virtual Result<nlohmann::json> Decode() const = 0;
};

// A method row: decodes `params` into a fresh record, makes the session check when the
// record is session-bound, and runs it. Returns the method's result or the error whose text
// reaches the front end.
using MethodFn = Result<MethodValue> (*)(const ParamObject& params, CallContext& ctx);

template <class R>
concept ArgumentRecord = std::default_initializable<R> && requires(R& record, CallContext& ctx) {
  requires std::same_as<decltype(record.Run(ctx)), Result<nlohmann::json>> ||
               std::same_as<decltype(record.Run(ctx)), Result<MethodValue>>;
};

// A record whose method works on a session: its `SessionID` field is checked before Run.
template <class R>
concept SessionBound = requires(R& record) {
  { record.SessionID } -> std::convertible_to<int64_t>;
};

// The session check that every session-bound method makes first: "Invalid session: 0"
// (whatever the number) for 0 or less, "Unknown session" for a number not registered.
// Returns the session otherwise.
Result<Session*> CheckSession(int64_t session_id, const CallContext& ctx);

// Identifier texts at the endpoint. Record ids are base32 without "=" (idFromStr,
// strFromId); attachment ids, rendezvous ids and verification hashes URL-safe base64 with
// padding (idFromStr64, strFromId64). A malformed text is no error: it gives the bytes of
// the complete groups before the first bad character (often none), and the operation then
// finds no record and says so in its own words.
inline Bytes idFromStr(std::string_view text) { return util::IDFromUserStrLenient(text); }
inline std::string strFromId(BytesView id) { return util::UserStrFromID(id); }
inline Bytes idFromStr64(std::string_view text) { return util::IDFromStr64Lenient(text); }
inline std::string strFromId64(BytesView id) { return util::Str64FromID(id); }
// A list of record id texts, each by idFromStr, in order.
inline std::vector<Bytes> idsFromStr(const std::vector<std::string>& texts) {
  std::vector<Bytes> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) ids.push_back(idFromStr(text));
  return ids;
}

// The result of a method that only changes state: the JSON string "null" (the front end
// receives the quoted word, not the JSON literal).
nlohmann::json StateChanged();

// A result that arrives as JSON text (from a store or a peer). Text that is not one JSON
// value fails with UnusableResultError as the cause and the decoder's message as the text;
// the endpoint answers it with "Bad json reply" rather than as the method's error, and
// logs its size, never its text.
Result<nlohmann::json> JSONResult(std::string_view text);

// The cause of a JSONResult failure. Compare with err.Is(UnusableResultError()).
const Error& UnusableResultError();

// Decodes the parameter object into `record`: JSON null leaves the record at its zero
// values; a value that is not an object fails with "'' expected a map, got '<kind>'"; an
// object goes to the record's DecodeFields, when it has one.
template <class R>
Result<void> DecodeParams(const ParamObject& params, R& record) {
  std::string_view kind = params.Kind();
  if (kind == "invalid") return Ok();
  if (kind != "map")
    return Failf("'%s' expected a map, got '%.*s'", "", static_cast<int>(kind.size()), kind.data());
  if constexpr (HasFieldTable<R>) {
    QUOR_TRY_ASSIGN(nlohmann::json object, params.Decode());
    return DecodeRecord(object, record);
  } else {
    return Ok();
  }
}

// The row of record type R.
template <ArgumentRecord R>
Result<MethodValue> RunRecord(const ParamObject& params, CallContext& ctx) {
  R record{};
  QUOR_TRY(DecodeParams(params, record));
  if constexpr (SessionBound<R>) {
    QUOR_TRY_ASSIGN(ctx.session, CheckSession(static_cast<int64_t>(record.SessionID), ctx));
  }
  if constexpr (std::same_as<decltype(record.Run(ctx)), Result<MethodValue>>) {
    return record.Run(ctx);
  } else {
    Result<nlohmann::json> result = record.Run(ctx);
    if (!result) return Fail(std::move(result).error());
    return MethodValue(std::move(*result));
  }
}

class MethodTable {
 public:
  // Adds the method `name` with argument record R; a second entry under the same name
  // replaces the first. Only before serving begins.
  template <ArgumentRecord R>
  void Add(std::string name) {
    Add(std::move(name), &RunRecord<R>, &FieldList<R>);
  }
  // `fields` lists the record's fields (name and type name, in order).
  void Add(std::string name, MethodFn run,
           std::vector<std::pair<std::string, std::string>> (*fields)() = nullptr);

  // The row of the method with exactly this name (case counts), or nullptr.
  MethodFn Find(std::string_view name) const;

  // The method names, in byte order.
  std::vector<std::string> Names() const;
  // The fields of the method's record as (name, type name), in order; empty for an unknown
  // name or a record without fields.
  std::vector<std::pair<std::string, std::string>> Fields(std::string_view name) const;

  size_t size() const { return methods_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Row {
    MethodFn run;
    std::vector<std::pair<std::string, std::string>> (*fields)();
  };
  std::unordered_map<std::string, Row, Hash, std::equal_to<>> methods_;
};

}  // namespace quor::glue
