/*
 * Declares one plain argument struct per method, with its data, a description of that data and the
 * code that runs it. Fields() pairs member pointers with the names used in a call, so that generic
 * code can fill a struct without knowing its type; Run then works from the filled members. The Run
 * bodies reach the session through the CallContext and not through SessionID. Ids are held as text
 * and converted inside Run, so a struct can hold an id that has not been checked yet.
 */
#pragma once

// The organisation and channel methods: create organisations and channels, set who
// belongs to them and in which state, join requests, organisation preferences (the
// auto-add preference among them), key rotation, retention limits, deletion and reading
// one channel. Each converts its fields, calls one operation of the session's QuorApp and
// answers its result; an operation's error is the call's error, unchanged.

#include "quorappglue/glue/method_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quor::glue {

// "NewOrg"
struct NewOrgArgs {
  // The initialisers matter in these structs: a number or flag that nobody fills has a defined
  // value, here 0, instead of an indeterminate one.
  int64_t SessionID = 0;
  bool Discoverable = false;
  std::string Name;

  // The return type is deduced, so the body has to be visible wherever Fields() is called and
  // therefore stays in the header.
  static auto Fields() {
    using S = NewOrgArgs;
    // std::array deduces its element type from the entries, which must all have the same type.
    // Field therefore has to give one common type for an integer, a flag and a text alike. Adding
    // a member means adding an entry here, as the list is not derived from the struct.
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Discoverable>("Discoverable"),
                      Field<&S::Name>("Name")};
  }
  // Answers the organisation's record, not just its id, so the caller needs no second call to show
  // it.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewOrgJoinRequest"
struct NewOrgJoinRequestArgs {
  int64_t SessionID = 0;
  // Text form of the id; Run passes it through idFromStr. The other id fields in these structs are
  // handled the same way.
  std::string OrgID;

  static auto Fields() {
    using S = NewOrgJoinRequestArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "OrgAddMember"
struct OrgAddMemberArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string MemberAccountID;
  // Held as text although one byte is used: Run takes the first byte, refuses an empty text and
  // ignores what follows the first byte.
  std::string MemberState;

  static auto Fields() {
    using S = OrgAddMemberArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewOrgMemberState"
struct NewOrgMemberStateArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string MemberAccountID;
  // Follows the same first-byte rule as in OrgAddMember. The two structs have equal fields and
  // differ in the operation their Run calls.
  std::string MemberState;

  static auto Fields() {
    using S = NewOrgMemberStateArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetOrgMemberState"
struct SetOrgMemberStateArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  // A single account, which Run wraps in a list of one for the operation.
  std::string MemberAccountID;
  std::string MemberState;

  static auto Fields() {
    using S = SetOrgMemberStateArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "OrgPreferences"
struct OrgPreferencesArgs {
  int64_t SessionID = 0;
  std::string OrgID;

  static auto Fields() {
    using S = OrgPreferencesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID")};
  }
  // Answers a JSON object with one text value per preference, and {} when there are none.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetOrgPreferences"
struct SetOrgPreferencesArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  // Being a std::map, it holds a key at most once, so one call cannot carry two values for the
  // same preference.
  std::map<std::string, std::string> Preferences;
  // Names of preferences, without values. Run does not compare this list with Preferences; what
  // happens to a key named in both is up to the operation.
  std::vector<std::string> ClearPreferences;

  static auto Fields() {
    using S = SetOrgPreferencesArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::Preferences>("Preferences"),
                      Field<&S::ClearPreferences>("ClearPreferences")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewAutoAddToChannelsPref"
struct NewAutoAddToChannelsPrefArgs {
  int64_t SessionID = 0;
  std::string OrgHashID;
  // Must hold at least one id, or Run fails before calling the operation.
  std::vector<std::string> ChannelHashIDs;

  static auto Fields() {
    using S = NewAutoAddToChannelsPrefArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgHashID>("OrgHashID"),
                      Field<&S::ChannelHashIDs>("ChannelHashIDs")};
  }
  // Only builds and answers the preference as Base64 text; this Run does not itself call
  // SetOrgPreferences.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "AutoAddToChannelsPref"
struct AutoAddToChannelsPrefArgs {
  int64_t SessionID = 0;
  // Handed to the operation exactly as received, without any decoding in Run.
  std::string Data;

  static auto Fields() {
    using S = AutoAddToChannelsPrefArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::Data>("Data")};
  }
  // Answers an array of channel ids in text form, in the order the operation gives them, or null
  // when there are none.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewChannel"
struct NewChannelArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string Name;

  static auto Fields() {
    using S = NewChannelArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::Name>("Name")};
  }
  // Answers the new channel's id as text; GetChannel takes that id and gives the full record.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewDirectConversation"
struct NewDirectConversationArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  // The one other member. Run passes it as the whole member list and adds no own account id to it.
  std::string MemberID;

  static auto Fields() {
    using S = NewDirectConversationArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::MemberID>("MemberID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "GetChannel"
struct GetChannelArgs {
  int64_t SessionID = 0;
  // The channel id alone is enough for this read; unlike the calls that change a channel, it takes
  // no organisation id.
  std::string ChannelID;

  static auto Fields() {
    using S = GetChannelArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "ChannelAddMember"
struct ChannelAddMemberArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string MemberAccountID;
  // The first-byte rule of the organisation calls holds here too, with the check made before the
  // operation.
  std::string MemberState;

  static auto Fields() {
    using S = ChannelAddMemberArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "NewChannelMemberState"
struct NewChannelMemberStateArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  std::string MemberAccountID;
  std::string MemberState;

  static auto Fields() {
    using S = NewChannelMemberStateArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MemberAccountID>("MemberAccountID"),
                      Field<&S::MemberState>("MemberState")};
  }
  // Takes the same four values in the same order as ChannelAddMember, so the two are easily
  // confused when editing; only the operation called differs.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "DeleteChannel"
struct DeleteChannelArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = DeleteChannelArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "RotateChannelSessionKey"
struct RotateChannelSessionKeyArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;

  static auto Fields() {
    using S = RotateChannelSessionKeyArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID")};
  }
  // Answers that the state changed and nothing more: no key material is part of the reply.
  Result<nlohmann::json> Run(CallContext& ctx);
};

// "SetChannelRetentionPolicy"
struct SetChannelRetentionPolicyArgs {
  int64_t SessionID = 0;
  std::string OrgID;
  std::string ChannelID;
  // -1 means no limit and reaches the operation as the largest int32_t. The default 0 is not
  // translated, so a field left unset arrives as 0, which is not the same as -1.
  int32_t MaxDays = 0;
  // Mapped by the same rule as MaxDays but separately, so one limit can be lifted while the other
  // stays. Both values are sent in every call; neither can be left as it was by omitting it.
  int32_t MaxMessages = 0;

  static auto Fields() {
    using S = SetChannelRetentionPolicyArgs;
    return std::array{Field<&S::SessionID>("SessionID"),
                      Field<&S::OrgID>("OrgID"),
                      Field<&S::ChannelID>("ChannelID"),
                      Field<&S::MaxDays>("MaxDays"),
                      Field<&S::MaxMessages>("MaxMessages")};
  }
  Result<nlohmann::json> Run(CallContext& ctx);
};

// Adds this file's methods to the table.
void AddOrgChannelMethods(MethodTable& table);

}  // namespace quor::glue
