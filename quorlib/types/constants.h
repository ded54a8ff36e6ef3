#pragma once

// Fixed values that every device and the server must agree on. They enter every account
// hash, every signature and every derived key: changing one breaks every existing account.
// Never change them.

#include <string_view>

namespace quor::types {

// The service's domain name: the domain of the password key derivation, of the account and
// device authentication signatures and of the built-in server event.
inline constexpr std::string_view ServiceDomain = "kestivon.example";

// Context strings of the detached signature format (see signkeypair/sign.h). A context never
// contains "*", and a signature made under one never verifies under another.
// Every signed event.
inline constexpr std::string_view EventSignatureContext = "event";
// The account authentication signature (password-derived key).
inline constexpr std::string_view AccountAuthenticationContext = "kestivon-account-auth1";
// The device authentication signature (the device's own signing key).
inline constexpr std::string_view DeviceAuthenticationContext = "kestivon-device-auth1";
// Signatures of update builds.
inline constexpr std::string_view UpdateSignatureContext = "build";

static_assert(EventSignatureContext.size() == 5);
static_assert(AccountAuthenticationContext.size() == 22);
static_assert(DeviceAuthenticationContext.size() == 21);
static_assert(UpdateSignatureContext.size() == 5);
static_assert(EventSignatureContext.find('*') == std::string_view::npos &&
              AccountAuthenticationContext.find('*') == std::string_view::npos &&
              DeviceAuthenticationContext.find('*') == std::string_view::npos &&
              UpdateSignatureContext.find('*') == std::string_view::npos);

// Labels of the attachment body format (quorattach). The MAC-key label keys the HMAC that
// turns an attachment key into the key of its running MAC; the seed label begins the key of
// the deduplication seed. Both enter values that other devices compare.
inline constexpr std::string_view AttachmentMACKeyLabel = "amac";
inline constexpr std::string_view DeduplicationSeedLabel = "kestivon-dedup1";

static_assert(AttachmentMACKeyLabel.size() == 4);
static_assert(DeduplicationSeedLabel.size() == 15);

}  // namespace quor::types
