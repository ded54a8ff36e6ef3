/*
 * Builds a list of test cases, one entry for each row type it names, so that a test can loop over
 * them through the Row base. An entry pairs a factory with the facts a test can hold against the
 * object it makes: the column count, whether there is a server hint, and the table name. The
 * concrete type stays inside the factory, and callers get only a shared_ptr to Row. FakeStore is
 * separate and serves where a RowStore is needed just for its storage name.
 */
#pragma once

// The row types as a table, for tests that treat every row type alike.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorapp/client_backend/rows/rows.h"

namespace quor::client_backend::testing {

struct RowCase {
  std::string name;
  std::function<std::shared_ptr<Row>()> make;  // a new empty row
  // Written by hand, not read from the row, so a column added to a type needs its number changed
  // in the list too.
  size_t columns;                              // the number of columns
  bool has_server_hint;
  // Not a unique key: AttachmentRow and LabeledAttachmentRow both give "attachment", and the two
  // message rows share the empty name.
  std::string table;  // getTableName for rows of the account database; empty for channel rows
};

inline std::vector<RowCase> AllRowCases() {
  // The pointer argument only carries a type for deduction and is not dereferenced, which is why a
  // cast nullptr will do.
  auto make = [](auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    // Captures nothing, so the factory can outlive this function; each call makes a separate
    // object, so cases share no row.
    return [] { return std::static_pointer_cast<Row>(std::make_shared<T>()); };
  };
  return {
      {"AccountRow", make((AccountRow*)nullptr), 7, true, "account"},
      {"AccountKeyRingRow", make((AccountKeyRingRow*)nullptr), 12, true, "account_keyring"},
      {"AttachmentRow", make((AttachmentRow*)nullptr), 8, false, "attachment"},
      {"AttachmentUploadRow", make((AttachmentUploadRow*)nullptr), 6, false, "attachment_upload_queue"},
      {"AttachmentDownloadRow", make((AttachmentDownloadRow*)nullptr), 8, false, "attachment_download_queue"},
      {"ChannelRow", make((ChannelRow*)nullptr), 9, true, "channel"},
      {"ChannelHWMRow", make((ChannelHWMRow*)nullptr), 6, false, "channel_hwm"},
      {"ChannelMemberEventRow", make((ChannelMemberEventRow*)nullptr), 16, true, "channel_member_event"},
      {"ChannelNameRow", make((ChannelNameRow*)nullptr), 9, false, "channel_name"},
      {"ChannelRetentionPolicyRow", make((ChannelRetentionPolicyRow*)nullptr), 12, true,
       "channel_retention_policy_event"},
      {"ChannelSessionKeyRow", make((ChannelSessionKeyRow*)nullptr), 16, true, "channel_session_key"},
      {"ChannelSessionKeyShareRow", make((ChannelSessionKeyShareRow*)nullptr), 11, true,
       "channel_session_key_share"},
      {"IntegrationProfileRow", make((IntegrationProfileRow*)nullptr), 2, false, "integration_profile"},
      {"LabeledAttachmentRow", make((LabeledAttachmentRow*)nullptr), 1, false, "attachment"},
      {"LocalAccountRow", make((LocalAccountRow*)nullptr), 1, false, "local_account"},
      {"LocalDeviceRow", make((LocalDeviceRow*)nullptr), 7, true, "local_device"},
      {"MessageDeletionRow", make((MessageDeletionRow*)nullptr), 4, false, ""},
      {"MessageRow", make((MessageRow*)nullptr), 17, true, ""},
      {"OrgRow", make((OrgRow*)nullptr), 11, true, "org"},
      {"OrgJoinRequestRow", make((OrgJoinRequestRow*)nullptr), 8, true, "org_join_request"},
      {"OrgMemberEventRow", make((OrgMemberEventRow*)nullptr), 12, true, "org_member_event"},
      {"PeerKeyRingVerificationRow", make((PeerKeyRingVerificationRow*)nullptr), 10, true,
       "peer_keyring_verification"},
      {"ProfileRow", make((ProfileRow*)nullptr), 6, false, "profile_items"},
      {"ServerRow", make((ServerRow*)nullptr), 6, false, "server"},
  };
}

// A store that only has a storage name.
class FakeStore : public RowStore {
 public:
  explicit FakeStore(std::string name) : name_(std::move(name)) {}
  // The view points into name_, so it must not be used after the store is gone.
  std::string_view StorageName() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace quor::client_backend::testing
