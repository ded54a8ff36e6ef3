#pragma once

// Whether a reader keeps the running MAC of the sealed sections it produces or consumes.

namespace quor::quorattach {

// kWith: the reader feeds every sealed section to an HMAC-SHA256 under the MAC key of its
// attachment key (computeMACKey), and CiphertextMAC gives its tag. kWithout: no MAC is
// kept, which spares a SHA-256 pass over every byte, and CiphertextMAC is a programming
// error. The transfers make their readers without; the analysis of a new attachment with.
enum class RunningMAC { kWith, kWithout };

}  // namespace quor::quorattach
