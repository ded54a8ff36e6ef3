#pragma once

// Records of the application object's operation surface that are not store rows: the
// device list entry, the directory-management account result, the attachment reference of
// a message and the member request of a new organisation.

#include "quorlib/types/device_list.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstdint>
#include <string>

namespace quor::apptypes {

// One device of the account's device list, as the server sends it ("devices").
using DeviceListPubData = types::DeviceListPubData;

// The result of creating a directory-management account: the user name and password
// actually used and the organisation the server named (empty when it named none).
struct DMAData {
  std::string Username;
  util::SecretBytes Password;
  Bytes OrgID;
};

// An attachment a message references: the attachment id as URL-safe base64 text with "="
// fill (as NewAttachment returns it) and the name under which the message shows it.
struct LabeledAttachmentPubID {
  std::string AttachmentPubID;
  std::string FileName;
};

// A further member of a new organisation: its key ring and its state letter.
struct OrgMemberEventRequest {
  Bytes AccountKeyRingHash;
  uint8_t State = 0;
};

}  // namespace quor::apptypes
