#pragma once

// The message body: the plaintext of a regular message before padding and encryption.
// One version byte, then either the message text (version 2, UTF-8 bytes, not validated,
// possibly empty) or a JSON object (version 3, written compactly with its members in
// ascending byte order of their keys). In a JSON body the member "Text" holds the message
// text and "Attachments" the standard base64 of the attachment list; every other member is
// data of the front end, carried along untouched.
//
// Writing: build a serializer (NewUtf8Serializer with the text, or NewJSONSerializer with
// the members including "Text"), Serialize, pad, encrypt. Reading: decrypt, unpad,
// NewFromData, then Get and ReSerializeForStorage as needed.
//
// A serializer is owned by whoever made it and used by one thread at a time.

#include "quorlib/quorerr/error.h"
#include "quorlib/types/json_record.h"
#include "quorlib/util/bytes.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quor::serializer {

// The version bytes.
inline constexpr uint8_t kUtf8Version = 2;
inline constexpr uint8_t kJSONVersion = 3;

// JSON bodies nested deeper than this (objects and arrays, the body object counting 1) are
// refused when read or built, so that no received body can exhaust the stack of the code
// that copies or writes it.
inline constexpr int kMaxJSONNesting = 512;

// What Get fills: a text variable, or a record whose fields are bound in a JSONRecord.
// Pointers must be valid for the call.
using GetTarget = std::variant<std::string*, const types::JSONRecord*>;

// A message body of one version.
class Serializer {
 public:
  virtual ~Serializer() = default;

  // Fills the caller's target from the body.
  // A text body fills only a text variable; any other target fails with
  // "Expected string output format, got <target type>".
  // A JSON body fills a record as JSONRecord::Decode describes (keys matched to fields with
  // letter case ignored); a member of the wrong type fails with "Error at JSON.Get: <cause>",
  // as does a text variable target (unless the body is null, which changes nothing).
  virtual Result<void> Get(GetTarget target) const = 0;

  // What the store keeps beside the message text.
  // A text body has nothing: it always fails with quorapperr::NoExternalStorageError, which
  // readers compare by identity.
  // A JSON body gives the version byte followed by the JSON of its members without "Text"
  // (that exact key), or the empty result when no other member is left. The body itself is
  // not changed. A writer failure gives "Error at ReSerializeForStorage in JSON: <cause>".
  virtual Result<Bytes> ReSerializeForStorage() const = 0;

  // The whole body, version byte first. A text body never fails; a JSON body fails with
  // "Error serializing JSON: <cause>" when a text in it is not valid UTF-8.
  virtual Result<Bytes> Serialize() const = 0;

  // kUtf8Version or kJSONVersion.
  virtual uint8_t Version() const = 0;

  // The members of a JSON body as read (an object, or null for a body without members),
  // for readers that need more than Get gives; null for a text body. Valid while the
  // serializer lives.
  virtual const nlohmann::json* Members() const = 0;
};

// A text body holding `text`.
std::unique_ptr<Serializer> NewUtf8Serializer(std::string text);

// A JSON body holding `members`: an object, or null for a body without members (written
// back as null). Anything else, or nesting beyond kMaxJSONNesting, fails with
// "Error at creating JSON serializer: <cause>".
Result<std::unique_ptr<Serializer>> NewJSONSerializer(const nlohmann::json& members);

// Reads a stored or received body (decrypted and unpadded):
// - empty data fails with "Unreadable input";
// - version 2: a text body of the bytes after the version byte, taken as they are;
// - version 3: NewJSONSerializerFromData of the bytes after the version byte;
// - any other first byte is not an error: the line
//   "warn: Unknown serializer version %d, defaulting to Utf8" is logged and the result is a
//   text body of the whole data, version byte included.
Result<std::unique_ptr<Serializer>> NewFromData(BytesView data);

// The text of a version-2 body, as NewFromData(data) then Get of a text gives it, made from
// `data`'s own storage (data is left empty); nullopt, `data` untouched, for any other body.
std::optional<std::string> TakeUtf8Text(Bytes& data);

// Reads a JSON object that has no version byte (the data of an inbound integration
// message). The literal null is a body without members. Data that is not JSON, JSON other
// than an object, or nesting beyond kMaxJSONNesting fails with
// "Error at creating JSON serializer: <cause>".
Result<std::unique_ptr<Serializer>> NewJSONSerializerFromData(BytesView data);

}  // namespace quor::serializer
