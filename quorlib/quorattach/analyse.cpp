/*
 * Measures the sealed form of a plaintext without keeping it: each sealed piece is hashed, counted
 * and then overwritten by the next. The source is lent through a wrapper, because the encrypting
 * reader wants to own what it reads while the caller keeps the real source.
 */
#include "quorlib/quorattach/analyse.h"

#include "quorlib/hasher/hmac.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/format.h"

#include <memory>
#include <vector>

namespace quor::quorattach {
namespace {

// Lends a source to a reader that would close it on Close.
class Borrowed final : public ReaderSeekerCloser {
 public:
  explicit Borrowed(ReaderSeekerCloser& source) : source_(source) {}
  Result<size_t> Read(char* buf, size_t n) override { return source_.Read(buf, n); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return source_.Seek(offset, whence); }
  Result<void> Close() override { return Ok(); }

 private:
  // A reference, so the source must outlive the reader built on it; in Analyse the reader is a
  // local and ends first.
  ReaderSeekerCloser& source_;
};

}  // namespace

Result<Analysis> Analyse(ReaderSeekerCloser& plaintext, const util::SecretBytes& key) {
  QUOR_TRY_ASSIGN(std::unique_ptr<EncryptingReader> reader,
                  NewEncryptingReader(std::make_unique<Borrowed>(plaintext), key, RunningMAC::kWith));
  hasher::Sha256Stream digest;
  Analysis a;
  // Room for a whole section: the reader seals each straight into it.
  std::vector<char> buf(kSealedSectionSize);
  for (;;) {
    Result<size_t> n = reader->Read(buf.data(), buf.size());
    if (!n) {
      if (n.error() == util::EndOfStream) break;
      return Fail(n.error());
    }
    digest.Update(BytesView(buf.data(), *n));
    a.CiphertextLength += static_cast<int64_t>(*n);
  }
  a.CiphertextDigest = digest.Sum();
  // Complete only after the loop, since the reader adds each section as it seals it. Nothing here
  // seeks, so each section is counted once.
  a.CiphertextMAC = reader->CiphertextMAC();
  return a;
}

}  // namespace quor::quorattach
