#pragma once

// What the account's store keeps of this device's own secrets: their names and sizes.

#include <cstddef>

namespace quor::quorapp {

// The device's signing key pair, sealed for the store.
inline constexpr const char* kDeviceSignKey = "device-sign-key-pair-sk";

// The directory's level-2 secret, in bytes.
inline constexpr size_t kLevel2SecretSize = 32;

}  // namespace quor::quorapp
