#pragma once

// The detached signature format, the one signature format of the system:
//
//   context bytes | "*" | 0x01 | "*" | Ed25519 signature (64 bytes)
//
// 67 bytes longer than its context. What is signed is not the message alone but
//   context bytes | "*" | message
// so a signature made under one context never verifies under another. A context never
// contains "*"; the signature bytes may.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <span>
#include <string_view>

namespace quor::signkeypair {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSecretKeySize = 64;  // seed followed by the public key
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kSignatureSize = 64;
// How much longer a detached signature is than its context.
inline constexpr size_t kSignatureOverhead = 3 + kSignatureSize;

// Signs `message` under `context` with a 64-byte libsodium secret key. Errors (no
// signature): "libsodium returned error signing" for a failure of libsodium or a secret key
// that is not 64 bytes, and "SignDetached: context must not contain \"*\"" (such a signature
// could never verify).
Result<Bytes> SignDetached(BytesView secret_key, BytesView message, std::string_view context);

// Verifies a detached signature of `message` under `context` with a 32-byte public key.
// Errors, checked in this order:
//   "SignVerifyDetached failed: unknown signature format (found %d parts)" when the
//     signature does not split at its first two "*" into three fields;
//   "SignVerifyDetached: Context %q != %q" (found, expected);
//   "SignVerifyDetached: Unknown signature version %d" when the version field's first byte
//     is not 1 (0 for an empty field);
//   "SignVerifyDetached failed: unknown signature format (version field of %d bytes)" when
//     the version field is not exactly one byte;
//   "SignVerifyDetached: Error verifying signature for context %s version %d" when the
//     Ed25519 check fails, the signature field is not 64 bytes or the public key not 32.
// Never ends the process, whatever the bytes.
Result<void> SignVerifyDetached(BytesView public_key, BytesView message, BytesView signature,
                                std::string_view context);

// The room a caller leaves in front of a message for SignVerifyDetachedInPlace.
inline constexpr size_t SignRoom(std::string_view context) { return context.size() + 1; }

// SignVerifyDetached without copying the message: `laid_out` holds SignRoom(context) bytes
// of room followed by the message, and the room is overwritten with the context and "*".
// Same checks, same errors; a `laid_out` shorter than the room is an error too.
Result<void> SignVerifyDetachedInPlace(BytesView public_key, std::span<char> laid_out,
                                       BytesView signature, std::string_view context);

}  // namespace quor::signkeypair
