#pragma once

// The kind names of events: the type name of each kind's main part. They are hashed and
// signed with every event and must never change.

#include <string_view>

namespace quor::events::kinds {

inline constexpr std::string_view EventHeader = "EventHeader";

// Identity kinds.
inline constexpr std::string_view EventPartServer = "EventPartServer";
inline constexpr std::string_view EventPartAccount = "EventPartAccount";
inline constexpr std::string_view EventPartAccountKeyRing = "EventPartAccountKeyRing";
inline constexpr std::string_view EventPartDevice = "EventPartDevice";
inline constexpr std::string_view EventPartProfile = "EventPartProfile";
inline constexpr std::string_view EventPartPeerKeyRingVerification =
    "EventPartPeerKeyRingVerification";
inline constexpr std::string_view EventPartSecureExchange = "EventPartSecureExchange";

// Organisation kinds.
inline constexpr std::string_view EventPartOrg = "EventPartOrg";
inline constexpr std::string_view EventPartOrgMemberEvent = "EventPartOrgMemberEvent";
inline constexpr std::string_view EventPartOrgJoinRequest = "EventPartOrgJoinRequest";
inline constexpr std::string_view EventPartAutoAddToChannel = "EventPartAutoAddToChannel";

// Channel kinds.
inline constexpr std::string_view EventPartChannel = "EventPartChannel";
inline constexpr std::string_view EventPartChannelMemberEvent = "EventPartChannelMemberEvent";
inline constexpr std::string_view EventPartChannelHWM = "EventPartChannelHWM";

// Session key kinds.
inline constexpr std::string_view EventPartChannelSessionKey = "EventPartChannelSessionKey";
inline constexpr std::string_view EventPartChannelSessionKeyShare =
    "EventPartChannelSessionKeyShare";

// Message kinds.
inline constexpr std::string_view EventPartMessage = "EventPartMessage";
inline constexpr std::string_view EventPartMessageDeletion = "EventPartMessageDeletion";
inline constexpr std::string_view EventPartChannelRetentionPolicy =
    "EventPartChannelRetentionPolicy";

}  // namespace quor::events::kinds
