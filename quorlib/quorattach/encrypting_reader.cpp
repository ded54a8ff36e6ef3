/*
 * Presents the sealed form of a plaintext as a seekable stream, sealing one section at a time as
 * it is asked for. The position counts ciphertext bytes, and SealCurrentSection derives from it
 * which plaintext to fetch. Read serves from a buffer of one section or seals straight into the
 * caller's memory; Seek moves the position and drops the buffer. Sealing feeds the running MAC, so
 * the MAC covers the body exactly only after a single pass from offset 0 to the end.
 */
#include "quorlib/quorattach/encrypting_reader.h"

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

class encryptingReaderImpl final : public EncryptingReader {
 public:
  encryptingReaderImpl(std::unique_ptr<ReaderSeekerCloser> plaintext, util::SecretBytes key,
                       std::optional<hasher::Hmac> mac)
      : plaintextReader_(std::move(plaintext)), key_(std::move(key)), ciphertextHash_(std::move(mac)) {}

  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<void> Close() override { return plaintextReader_->Close(); }
  Bytes CiphertextMAC() const override;

 private:
  // Seals the section that holds filePointer_ into `out` (room for kSealedSectionSize
  // bytes) and returns its size, 0 when the source has no byte for it.
  Result<size_t> SealCurrentSection(char* out);
  Result<void> refreshCiphertextBuffer();
  void EmptyBuffer() { bufferPos_ = bufferEnd_ = 0; }

  std::unique_ptr<ReaderSeekerCloser> plaintextReader_;
  // Says that the source ended within the section last sealed. Bytes of that section may still be
  // waiting in the buffer; Seek clears the flag.
  bool plaintextEOF_ = false;
  util::SecretBytes key_;
  // The ciphertext offset of the next byte to be served. It moves by the bytes handed out, not by
  // what has been sealed.
  int64_t filePointer_ = 0;
  // The one sealed section being served: bytes [bufferPos_, bufferEnd_) are still to come.
  Bytes ciphertextBuffer_;
  size_t bufferPos_ = 0;
  size_t bufferEnd_ = 0;
  std::optional<hasher::Hmac> ciphertextHash_;
};

Result<size_t> encryptingReaderImpl::SealCurrentSection(char* out) {
  // Position kSealedSectionSize + 10 gives index 1, whose plaintext starts at
  // kPlaintextSectionSize.
  const int64_t index = filePointer_ / kSealedSectionSize;
  const int64_t start = index * kPlaintextSectionSize;
  // The source is positioned anew for each section, so it does not matter where the caller or a
  // Seek to the end left it.
  if (Result<int64_t> at = plaintextReader_->Seek(start, kSeekStart); !at) {
    return Fail(at.error().WithText(Sprintf("encrypting: plaintextReader.Seek(%lld, SEEK_SET) failed: %s",
                                            static_cast<long long>(start), at.error().c_str())));
  }
  // Reads behind a gap of kMACSize bytes, so that the section can be sealed in place without a
  // second buffer.
  QUOR_TRY_ASSIGN(const Gathered got, ReadUpTo(*plaintextReader_, out + kMACSize, kPlaintextSectionSize));
  size_t sealed = 0;
  // Without plaintext no section is made, so an empty source gives an empty body.
  if (got.n > 0) {
    QUOR_TRY(section::SealInPlace(out, got.n, index, key_));
    sealed = got.n + kMACSize;
    if (got.n == static_cast<size_t>(kPlaintextSectionSize) && sealed != static_cast<size_t>(kSealedSectionSize)) {
      return Failf("encrypting: len(encryptesSection) %zu != CiphertextSectionSize %lld", sealed,
                   static_cast<long long>(kSealedSectionSize));
    }
    if (ciphertextHash_) ciphertextHash_->Update(BytesView(out, sealed));
  }
  // Only now: a refill that failed must leave the reader as it was.
  plaintextEOF_ = got.ended;
  return sealed;
}

Result<void> encryptingReaderImpl::refreshCiphertextBuffer() {
  EmptyBuffer();
  if (plaintextEOF_) return Ok();
  if (ciphertextBuffer_.empty()) ciphertextBuffer_.resize(kSealedSectionSize);
  QUOR_TRY_ASSIGN(const size_t sealed, SealCurrentSection(ciphertextBuffer_.data()));
  bufferEnd_ = sealed;
  // After a Seek into a section the whole of it is sealed and its head skipped. The minimum covers
  // a position beyond a short last section: with kMACSize + 5 bytes sealed and an offset of
  // kMACSize + 9, the start becomes kMACSize + 5 and the buffer counts as empty.
  bufferPos_ = std::min(sealed, static_cast<size_t>(filePointer_ % kSealedSectionSize));
  return Ok();
}

Result<size_t> encryptingReaderImpl::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (bufferPos_ == bufferEnd_) {
    Result<void> refilled;
    // The direct path needs a position at a section start, as otherwise the caller would also get
    // the bytes before it. Once the source has ended, the other branch leaves the buffer empty and
    // the end is reported.
    if (!plaintextEOF_ && filePointer_ % kSealedSectionSize == 0 &&
        n >= static_cast<size_t>(kSealedSectionSize)) {
      // A whole section fits: seal it straight into the caller's buffer.
      Result<size_t> sealed = SealCurrentSection(buf);
      if (sealed && *sealed > 0) {
        filePointer_ += static_cast<int64_t>(*sealed);
        return *sealed;
      }
      if (!sealed) refilled = Fail(sealed.error());
    } else {
      refilled = refreshCiphertextBuffer();
    }
    if (!refilled) {
      const Error& e = refilled.error();
      return Fail(e.WithText(Sprintf("encrypting: refreshCiphertextBuffer() failed: %s", e.c_str())));
    }
    if (bufferPos_ == bufferEnd_) return Fail(util::EndOfStream);
  }
  const size_t k = std::min(n, bufferEnd_ - bufferPos_);
  std::memcpy(buf, ciphertextBuffer_.data() + bufferPos_, k);
  bufferPos_ += k;
  filePointer_ += static_cast<int64_t>(k);
  return k;
}

Result<int64_t> encryptingReaderImpl::Seek(int64_t offset, int whence) {
  // Applies to each whence, so Seek(-1, kSeekCurrent) fails too and going back takes an absolute
  // offset.
  if (offset < 0) return Failf("Seek with negative offset %lld", static_cast<long long>(offset));
  int64_t target = 0;
  switch (whence) {
    case kSeekStart:
    case kSeekCurrent: {
      QUOR_TRY_ASSIGN(target, SeekTarget(filePointer_, 0, offset, whence));
      break;
    }
    case kSeekEnd: {
      if (offset != 0) return Fail("Seek past EOF");
      // The end is computed from the plaintext size, without sealing anything.
      QUOR_TRY_ASSIGN(const int64_t size, plaintextReader_->Seek(0, kSeekEnd));
      QUOR_TRY_ASSIGN(target, ComputeCiphertextSize(size));
      break;
    }
    default:
      return Failf("Seek with invalid whence: %d", whence);
  }
  // Reached only when nothing has failed, so a refused Seek keeps the position and the buffered
  // bytes. The running MAC is not reset: a section sealed again after a Seek is added to it again.
  filePointer_ = target;
  plaintextEOF_ = false;
  EmptyBuffer();
  return filePointer_;
}

Bytes encryptingReaderImpl::CiphertextMAC() const {
  if (!ciphertextHash_) {
    quorlog::stdoutTagLogger("quorattach").Critical("CiphertextMAC() of a reader made without a running MAC");
  }
  return ciphertextHash_->Sum();
}

}  // namespace

Result<std::unique_ptr<EncryptingReader>> NewEncryptingReader(
    std::unique_ptr<ReaderSeekerCloser> plaintext, const util::SecretBytes& key, RunningMAC mac) {
  QUOR_TRY(CheckKey(key));
  std::optional<hasher::Hmac> hash;
  if (mac == RunningMAC::kWith) {
    // The decrypting reader derives its MAC key by the same call, so the tags of both agree over
    // the same sealed sections.
    QUOR_TRY_ASSIGN(const util::SecretBytes mac_key, computeMACKey(key));
    hash.emplace(hasher::HmacDigest::kSha256, mac_key.view());
  }
  return std::unique_ptr<EncryptingReader>(
      std::make_unique<encryptingReaderImpl>(std::move(plaintext), key.Clone(), std::move(hash)));
}

}  // namespace quor::quorattach
