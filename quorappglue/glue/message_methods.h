/*
 * Declares one argument record per message call, pairing the parameters with the Run that uses
 * them. AddMessageMethods registers the records, and for each call RunRecord builds a fresh one,
 * fills it through its Fields() table, checks the session and calls Run. No record state therefore
 * survives from one call to the next. Having a SessionID member is what makes a record
 * session-bound; without it, Run would be entered with no session check.
 */
#pragma once

// The message methods: send (with attachments or with push notifications), mark
// deleted, the channel's read marker and unread count.

#include "quorappglue/glue/method_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::glue {

// An attachment a message refers to: its file name and its id as URL-safe base64 text
// (as "NewAttachment" returned it). Members "filename" and "id" fill it.
struct Attachment {
  std::string FileName;
  std::string ID;

  static constexpr std::string_view kTypeName = "Attachment";
  static auto Fields() {
    return std::array{Field<&Attachment::FileName>("FileName"), Field<&Attachment::ID>("ID")};
  }
};

// "SendMessage"
struct SendMessageArgs {
  // Stays 0 when the parameter object is JSON null, and CheckSession then answers "Invalid
  // session: 0" before Run is reached.
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string Text;
  // May hold no value; Run tests for that before dereferencing it.
  AnyMap OtherData;
  std::vector<Attachment> Attachments;

  static auto Fields() {
    using S = SendMessageArgs;
    // Only members listed here are filled by the decoder; were SessionID left out, it would stay 0
    // and every call would fail the session check. std::array deduces a single element type, so
    // Field must return the same type for numbers, strings and lists alike. MethodTable::Fields
    // reports the entries in this order.
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Text>("Text"),
                      Field<&S::OtherData>("OtherData"),
                      Field<&S::Attachments>("Attachments")};
  }
  // A MethodValue is returned by RunRecord as it stands, while a JSON result is wrapped first.
  // ArgumentRecord accepts just these two result types, so another one would not compile.
  Result<MethodValue> Run(CallContext& ctx);
};

// "SendMessageWithNotification"
struct SendMessageWithNotificationArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string Text;
  AnyMap OtherData;
  // Account ids as base32 text, converted one by one with order and duplicates kept.
  std::vector<std::string> PushNotifyAccountIDs;

  static auto Fields() {
    using S = SendMessageWithNotificationArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Text>("Text"),
                      Field<&S::OtherData>("OtherData"),
                      Field<&S::PushNotifyAccountIDs>("PushNotifyAccountIDs")};
  }
  Result<MethodValue> Run(CallContext& ctx);
};

// "MarkMessagesDeleted"
struct MarkMessagesDeletedArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  // Ids of the messages to delete, all in the one channel named above. Malformed entries are
  // passed on as whatever bytes could be decoded, not dropped.
  std::vector<std::string> Messages;

  static auto Fields() {
    using S = MarkMessagesDeletedArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::Messages>("Messages")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetChannelReadHWM"
struct SetChannelReadHWMArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  // A single message id, which becomes the channel's read marker.
  std::string MessageID;

  static auto Fields() {
    using S = SetChannelReadHWMArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MessageID>("MessageID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetChannelReadHWM"
struct GetChannelReadHWMArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = GetChannelReadHWMArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetUnreadCount"
struct GetUnreadCountArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = GetUnreadCountArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddMessageMethods(MethodTable& table);

}  // namespace quor::glue
