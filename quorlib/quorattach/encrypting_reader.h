#pragma once

// The encrypting reader: the attachment body (format.h) of a plaintext source, read from
// any ciphertext offset.

#include "quorlib/quorattach/running_mac.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstdint>
#include <memory>

namespace quor::quorattach {

// Reads give the body from the current ciphertext offset; util::EndOfStream after its last
// byte. Every refill positions the source at the start of the section that holds the
// current offset and seals that whole section again, so the reader can be positioned
// anywhere and reads at most one plaintext section ahead. One task uses a reader.
class EncryptingReader : public ReaderSeekerCloser {
 public:
  // The tag of the running MAC over every section sealed since creation, in the order they
  // were sealed, sections sealed again after a Seek included: after one pass from offset 0
  // without seeking it is the body's ciphertext MAC (kCiphertextMACSize bytes). The reader
  // goes on accumulating. On a reader made with RunningMAC::kWithout, calling it is a
  // programming error: the process logs it and ends.
  virtual Bytes CiphertextMAC() const = 0;

  // Read: a failed refill gives "encrypting: refreshCiphertextBuffer() failed: %s" with
  // the cause kept (a source's error as the source gave it, or
  // "encrypting: plaintextReader.Seek(%d, SEEK_SET) failed: %s"). The position does not
  // move, so the next Read tries the same section again.
  //
  // Seek(offset, whence): kSeekStart and kSeekCurrent move to that ciphertext offset (one
  // past the end is allowed; reads there report the end); kSeekEnd accepts only offset 0
  // and asks the source for its size. Failures: "Seek with negative offset %d",
  // "Seek past EOF", "Seek with invalid whence: %d", the source's error (kSeekEnd), and an
  // InvalidPosition cause for a position past INT64_MAX. A failed Seek leaves the position
  // where it was.
  //
  // Close closes the source and returns its result.
};

// A reader at ciphertext offset 0 over `plaintext`, which it owns, under a copy of `key`.
// The source is not touched before the first Read or Seek. Fails with
// "attachment key must be 32 bytes, got %d" for a key of another length.
Result<std::unique_ptr<EncryptingReader>> NewEncryptingReader(
    std::unique_ptr<ReaderSeekerCloser> plaintext, const util::SecretBytes& key,
    RunningMAC mac = RunningMAC::kWith);

}  // namespace quor::quorattach
