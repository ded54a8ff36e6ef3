#pragma once

// What the store reads from a stored message body (version 3, the JSON object, only): the
// attachment list and the mentioned user ids.

#include "quorapp/client_backend/rows/rows.h"
#include "quorlib/quorerr/error.h"

#include <memory>
#include <string>
#include <vector>

namespace quor::serializer {
class Serializer;
}  // namespace quor::serializer

namespace quor::client_backend {

// The file name that marks a preview image rather than a file of the message.
inline constexpr std::string_view kPreviewFileName = "__preview__";

// The attachments listed in the message body (MessageRow.GetLabeledAttachmentRows). An
// empty body, a body of another version or a body without attachments has none. Failures:
// "serializer.NewFromData failed: %s", "decoder.Get(&attachmentsOnly) failed: %s",
// "base64.StdEncoding.DecodeString failed: %s", "json.Unmarshal failed: %s".
Result<std::vector<std::shared_ptr<LabeledAttachmentRow>>> GetLabeledAttachmentRows(
    const MessageRow& message);
// The same from a body already read (serializer::NewFromData of the message's data), so
// that a reader needing more of the body parses it once. Failures as above but the first.
Result<std::vector<std::shared_ptr<LabeledAttachmentRow>>> GetLabeledAttachmentRows(
    const serializer::Serializer& body);
// The same, keeping what was read: appends to `out` every entry of the list that reads
// (in list order) and fails with the first failure, also when other entries were read. An
// entry that does not read is left out.
Result<void> ReadLabeledAttachmentRows(const serializer::Serializer& body,
                                       std::vector<std::shared_ptr<LabeledAttachmentRow>>& out);

// The user ids (identifier texts) the message body mentions (MessageRow.GetHighlighted);
// none for an empty body, another version or no member. Failures:
// "serializer.NewFromData failed: %s", "decoder.Get(&highlightedOnly) failed: %s".
Result<std::vector<std::string>> GetHighlighted(const MessageRow& message);

}  // namespace quor::client_backend
