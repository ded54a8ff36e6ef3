#pragma once

// The decrypting reader: the plaintext of a run of sealed sections of an attachment body
// (format.h), read forwards only.

#include "quorlib/quorattach/running_mac.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/secret.h"

#include <cstdint>
#include <memory>

namespace quor::quorattach {

// Reads give the plaintext of the run section by section; util::EndOfStream after the
// last. A section that fails to open fails the Read with
// "decrypting: refreshPlaintextBuffer() failed: %s" (cause kept:
// "decrypting: decryptSection(%d) [%d] failed: %s" with the index and the bytes read, or
// the source's own error) and nothing of it is given. The reader has then moved past that
// section: a run that failed is abandoned and a new reader made for a retry. One task uses
// a reader. Close closes the source and returns its result.
class DecryptingReader : public ReadCloser {
 public:
  // The tag of the running MAC over the sealed sections opened so far, as read. A
  // programming error on a reader made with RunningMAC::kWithout (the process ends).
  virtual Bytes CiphertextMAC() const = 0;
  // The plaintext offset that the end offset given at creation stands for
  // (ComputePlaintextSize(0, end)); 0 when it was 0.
  virtual int64_t EndingPlaintextOffset() const = 0;
  // The plaintext offset of the run's first section.
  virtual int64_t StartingPlaintextOffset() const = 0;
};

// A reader over `sealed`, which it owns and which holds whole sealed sections of the body
// from ciphertext offset `start` on (only the body's last section may be short), under a
// copy of `key`. `end` is the ciphertext offset of the run's last byte, or 0. Fails with
// "attachment key must be 32 bytes, got %d", with "starting offset %d is not even section"
// when `start` is negative or not a multiple of kSealedSectionSize, and with an
// InvalidPosition cause for a negative `end`.
Result<std::unique_ptr<DecryptingReader>> NewDecryptingReader(int64_t start, int64_t end,
                                                              std::unique_ptr<ReadCloser> sealed,
                                                              const util::SecretBytes& key,
                                                              RunningMAC mac = RunningMAC::kWith);

}  // namespace quor::quorattach
