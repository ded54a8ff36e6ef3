/*
 * Turns a run of sealed sections back into plaintext, opening each section as a whole before Read
 * reports a byte of it. Read first serves what is left in the internal buffer. Once that is used
 * up it opens the next section, into the same buffer or, if the caller has room for a whole
 * section, straight into the caller's memory. Both ways go through OpenNextSection, which keeps
 * the section index, the end flag and the running MAC in step.
 */
#include "quorlib/quorattach/decrypting_reader.h"

#include "quorlib/hasher/hmac.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/quorattach/section.h"
#include "quorlib/quorlog/log.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace quor::quorattach {
namespace {

class decryptingReaderImpl final : public DecryptingReader {
 public:
  // `starting` must be a multiple of kPlaintextSectionSize, which NewDecryptingReader sees to. A
  // value of 2 * kPlaintextSectionSize makes 2 the first section index.
  decryptingReaderImpl(int64_t starting, int64_t ending, std::unique_ptr<ReadCloser> sealed,
                       util::SecretBytes key, std::optional<hasher::Hmac> mac)
      : startingPlaintextOffset_(starting),
        endingPlaintextOffset_(ending),
        ciphertextReader_(std::move(sealed)),
        key_(std::move(key)),
        nextSectionIndex_(starting / kPlaintextSectionSize),
        ciphertextHash_(std::move(mac)) {}

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Close() override { return ciphertextReader_->Close(); }
  Bytes CiphertextMAC() const override;
  int64_t EndingPlaintextOffset() const override { return endingPlaintextOffset_; }
  int64_t StartingPlaintextOffset() const override { return startingPlaintextOffset_; }

 private:
  // Reads the next sealed section into sealed_ and opens it into `plain` (room for
  // kPlaintextSectionSize bytes; may be sealed_ + kMACSize). Returns the plaintext size, 0
  // when the source has ended.
  Result<size_t> OpenNextSection(char* plain);
  Result<void> refreshPlaintextBuffer();

  const int64_t startingPlaintextOffset_;
  // Only reported to the caller. It does not limit reading: the run ends where the source ends.
  const int64_t endingPlaintextOffset_;
  std::unique_ptr<ReadCloser> ciphertextReader_;
  // May be set along with the last bytes of the source; the next call then returns 0 without
  // reading the source again.
  bool ciphertextEOF_ = false;
  util::SecretBytes key_;
  // Counts from the start of the body and not of the run, since section::Open is given the
  // section's place in the body.
  int64_t nextSectionIndex_;
  // The sealed section last read; after an in-place open, bytes [bufferPos_, bufferEnd_)
  // are plaintext still to be served.
  Bytes sealed_;
  size_t bufferPos_ = 0;
  size_t bufferEnd_ = 0;
  std::optional<hasher::Hmac> ciphertextHash_;
};

Result<size_t> decryptingReaderImpl::OpenNextSection(char* plain) {
  if (ciphertextEOF_) return size_t{0};
  const int64_t index = nextSectionIndex_++;
  if (sealed_.empty()) sealed_.resize(kSealedSectionSize);
  // A read error returns here, before the MAC has taken anything.
  QUOR_TRY_ASSIGN(const Gathered got, ReadUpTo(*ciphertextReader_, sealed_.data(), sealed_.size()));
  ciphertextEOF_ = got.ended;
  if (got.n == 0) return size_t{0};
  // The section may be opened in place, so the MAC takes the sealed bytes first and is put
  // back when they do not open: it covers only the sections opened.
  std::optional<hasher::Hmac> before;
  if (ciphertextHash_) {
    before = ciphertextHash_->Clone();
    ciphertextHash_->Update(BytesView(sealed_.data(), got.n));
  }
  if (Result<void> opened = section::Open(sealed_.data(), got.n, index, key_, plain); !opened) {
    if (before) ciphertextHash_ = std::move(before);
    const Error& e = opened.error();
    return Fail(e.WithText(Sprintf("decrypting: decryptSection(%lld) [%zu] failed: %s",
                                   static_cast<long long>(index), got.n, e.c_str())));
  }
  // A sealed section is its plaintext plus kMACSize bytes, so kMACSize + 5 bytes read give 5.
  return got.n - kMACSize;
}

Result<void> decryptingReaderImpl::refreshPlaintextBuffer() {
  // Equal positions mean an empty buffer. Clearing them first ensures that no byte of a section
  // that fails to open is served later.
  bufferPos_ = bufferEnd_ = 0;
  // Must happen before the call below, whose argument points into this buffer; resizing it
  // afterwards would leave that pointer invalid.
  if (sealed_.empty()) sealed_.resize(kSealedSectionSize);
  QUOR_TRY_ASSIGN(const size_t n, OpenNextSection(sealed_.data() + kMACSize));
  // The plaintext sits behind the space of the MAC. With n = 0 both positions become kMACSize,
  // which Read takes as the end.
  bufferPos_ = kMACSize;
  bufferEnd_ = kMACSize + n;
  return Ok();
}

Result<size_t> decryptingReaderImpl::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Sealed bytes are read into sealed_ on both paths, so a new section may only be fetched once
  // the old plaintext has been served in full.
  if (bufferPos_ == bufferEnd_) {
    Result<void> refilled;
    if (n >= static_cast<size_t>(kPlaintextSectionSize)) {
      // A whole section fits: open it straight into the caller's buffer.
      Result<size_t> opened = OpenNextSection(buf);
      // Zero bytes fall through: the internal buffer is still empty on this path, so the check
      // below reports the end of the stream.
      if (opened && *opened > 0) return *opened;
      if (!opened) refilled = Fail(opened.error());
    } else {
      refilled = refreshPlaintextBuffer();
    }
    if (!refilled) {
      const Error& e = refilled.error();
      return Fail(e.WithText(Sprintf("decrypting: refreshPlaintextBuffer() failed: %s", e.c_str())));
    }
    if (bufferPos_ == bufferEnd_) return Fail(util::EndOfStream);
  }
  // One call never spans two sections: with 5 bytes left and n = 8 it gives 5, and the next call
  // opens a new section.
  const size_t k = std::min(n, bufferEnd_ - bufferPos_);
  std::memcpy(buf, sealed_.data() + bufferPos_, k);
  bufferPos_ += k;
  return k;
}

Bytes decryptingReaderImpl::CiphertextMAC() const {
  if (!ciphertextHash_) {
    quorlog::stdoutTagLogger("quorattach").Critical("CiphertextMAC() of a reader made without a running MAC");
  }
  return ciphertextHash_->Sum();
}

}  // namespace

Result<std::unique_ptr<DecryptingReader>> NewDecryptingReader(int64_t start, int64_t end,
                                                              std::unique_ptr<ReadCloser> sealed,
                                                              const util::SecretBytes& key,
                                                              RunningMAC mac) {
  QUOR_TRY(CheckKey(key));
  if (start < 0 || start % kSealedSectionSize != 0) {
    return Failf("starting offset %lld is not even section", static_cast<long long>(start));
  }
  // Each sealed section stands for one plaintext section, so 3 * kSealedSectionSize becomes 3 *
  // kPlaintextSectionSize. The division is exact after the check above.
  const int64_t starting = start / kSealedSectionSize * kPlaintextSectionSize;
  int64_t ending = 0;
  if (end != 0) {
    QUOR_TRY_ASSIGN(ending, ComputePlaintextSize(0, end));
  }
  std::optional<hasher::Hmac> hash;
  if (mac == RunningMAC::kWith) {
    QUOR_TRY_ASSIGN(const util::SecretBytes mac_key, computeMACKey(key));
    hash.emplace(hasher::HmacDigest::kSha256, mac_key.view());
  }
  return std::unique_ptr<DecryptingReader>(std::make_unique<decryptingReaderImpl>(
      starting, ending, std::move(sealed), key.Clone(), std::move(hash)));
}

}  // namespace quor::quorattach
