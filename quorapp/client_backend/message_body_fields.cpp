/*
 * Turns a stored message body into attachment rows and into a list of highlighted ids. Both
 * functions that take a MessageRow go through JSONBody, whose null result they turn into an empty
 * list, so a body with nothing to read is not an error. Attachments sit under three layers: a text
 * member of the body, base64 in that text, and a JSON array in the decoded bytes. GetHighlighted
 * asks the body for no member; it serializes the body again and searches the parsed JSON itself.
 */
#include "quorapp/client_backend/message_body_fields.h"

#include "quorapp/serializer/serializer.h"
#include "quorlib/types/json_record.h"
#include "quorlib/util/idtext.h"
#include "quorlib/util/strconv.h"

#include <nlohmann/json.hpp>

namespace quor::client_backend {
namespace {

// The body of a message, or null when it carries no JSON members (empty, other version).
Result<std::unique_ptr<serializer::Serializer>> JSONBody(const MessageRow& message) {
  // Empty data is sorted out before NewFromData, so it counts as no body and not as one that fails
  // to parse.
  if (message.Data.empty()) return std::unique_ptr<serializer::Serializer>();
  auto body = serializer::NewFromData(message.Data);
  if (!body) return Fail(body.error().Wrap("serializer.NewFromData"));
  if ((*body)->Version() != serializer::kJSONVersion)
    return std::unique_ptr<serializer::Serializer>();
  return std::move(*body);
}

}  // namespace

Result<std::vector<std::shared_ptr<LabeledAttachmentRow>>> GetLabeledAttachmentRows(
    const MessageRow& message) {
  QUOR_TRY_ASSIGN(auto body, JSONBody(message));
  if (!body) return std::vector<std::shared_ptr<LabeledAttachmentRow>>();
  return GetLabeledAttachmentRows(*body);
}

Result<std::vector<std::shared_ptr<LabeledAttachmentRow>>> GetLabeledAttachmentRows(
    const serializer::Serializer& body) {
  std::vector<std::shared_ptr<LabeledAttachmentRow>> out;
  // On a failure the function returns here and the rows already in `out` go with it. A caller that
  // wants to keep them has to call ReadLabeledAttachmentRows with its own vector.
  QUOR_TRY(ReadLabeledAttachmentRows(body, out));
  return out;
}

Result<void> ReadLabeledAttachmentRows(const serializer::Serializer& body,
                                       std::vector<std::shared_ptr<LabeledAttachmentRow>>& out) {
  // Checked again because a caller can pass in a body that never went through JSONBody.
  if (body.Version() != serializer::kJSONVersion) return Ok();

  std::string encoded;
  types::JSONRecord attachmentsOnly("attachmentsOnly");
  attachmentsOnly.Text("Attachments", &encoded);
  if (auto r = body.Get(&attachmentsOnly); !r) {
    return Fail(r.error().Wrap("decoder.Get(&attachmentsOnly)"));
  }
  if (encoded.empty()) return Ok();  // a body without attachments
  auto decoded = util::FromBase64Std(encoded);
  if (!decoded) return Fail(decoded.error().Wrap("base64.StdEncoding.DecodeString"));

  nlohmann::json list;
  try {
    list = nlohmann::json::parse(*decoded);
  } catch (const std::exception& e) {
    return Fail(Error::New(types::JSONExceptionText(e)).Wrap("json.Unmarshal"));
  }
  if (list.is_null()) return Ok();
  if (!list.is_array()) {
    return Fail(Error::New(Sprintf("cannot unmarshal %s into value of type []LabeledAttachmentRow",
                                   std::string(types::JSONKindName(list)).c_str()))
                    .Wrap("json.Unmarshal"));
  }
  // An entry that does not read is left out; the entries after it are still read, and the
  // first failure is the result.
  Result<void> first = Ok();
  for (const auto& element : list) {
    // A fresh row for each entry: a failed Decode may leave it half filled, and it is then dropped
    // without reaching `out`.
    auto row = std::make_shared<LabeledAttachmentRow>();
    AttachmentRow& a = row->Attachment;
    types::JSONRecord rec("LabeledAttachmentRow");
    rec.Base64("Id", &a.Id)
        .Uint64("Creation_time", &a.Creation_time)
        .Int64("Ciphertext_length", &a.Ciphertext_length)
        .Base64("Ciphertext_digest", &a.Ciphertext_digest)
        .Base64("Ciphertext_mac", &a.Ciphertext_mac)
        .Base64("Encryption_key", &a.Encryption_key)
        .Text("FileName", &row->FileName);
    if (auto r = rec.Decode(element); !r) {
      // With five entries of which the second and fourth fail, `out` gains the first, third and
      // fifth, and the result is the second's error.
      if (first) first = Fail(r.error().Wrap("json.Unmarshal"));
      continue;
    }
    out.push_back(std::move(row));
  }
  return first;
}

Result<std::vector<std::string>> GetHighlighted(const MessageRow& message) {
  std::vector<std::string> out;
  QUOR_TRY_ASSIGN(auto body, JSONBody(message));
  if (!body) return out;
  auto whole = body->Serialize();
  if (!whole) return Fail(whole.error().Wrap("decoder.Get(&highlightedOnly)"));
  nlohmann::json members;
  try {
    // substr(1) skips the version byte, so "\x03{...}" is parsed from the brace on. It belongs
    // inside the try, since substr throws when the text is empty.
    members = nlohmann::json::parse(std::string_view(*whole).substr(1));
  } catch (const std::exception& e) {
    return Fail(Error::New(types::JSONExceptionText(e)).Wrap("decoder.Get(&highlightedOnly)"));
  }
  if (!members.is_object()) return out;
  // Members are matched with letter case ignored; of several, the last in key order wins.
  const nlohmann::json* value = nullptr;
  for (auto it = members.begin(); it != members.end(); ++it) {
    // There is no break, so a later match replaces an earlier one. Keys are sorted by byte value
    // and capitals come first: given "HIGHLIGHTED" and "highlighted", the second is used.
    if (util::EqualFoldASCII(it.key(), "Highlighted")) value = &it.value();
  }
  if (value == nullptr || value->is_null()) return out;
  auto mismatch = [&](const nlohmann::json& v, const char* type) {
    return Fail(
        Error::New(Sprintf("cannot unmarshal %s into field highlightedOnly.Highlighted of type %s",
                           std::string(types::JSONKindName(v)).c_str(), type))
            .Wrap("decoder.Get(&highlightedOnly)"));
  };
  if (!value->is_array()) return mismatch(*value, "[]string");
  for (const auto& item : *value) {
    // One entry of another kind fails the whole call: ["U1", 7] gives an error, not a list with
    // U1.
    if (!item.is_string()) return mismatch(item, "string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quor::client_backend
