/*
 * Checks the section format, its sizes, keys and log line, and the deduplication seed built over
 * attachment content. Expected values come from outside the code under test where possible:
 * literal tables, one-shot OpenSSL HMAC calls and pinned digits. KeyOfSize supplies repeatable
 * keys of any length, and FailingReader a source that breaks partway. The logging switch is state
 * of the whole process, so the test that turns it off also turns it on again.
 */
#include "quorlib/quorattach/format.h"

#include "quorlib/quorattach/decrypting_reader.h"
#include "quorlib/quorattach/dedup.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/source.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/hex.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>
#include <string>

namespace quor::quorattach {
namespace {

// Byte i holds i, so every run uses the same key and a failure can be reproduced.
util::SecretBytes KeyOfSize(size_t n) {
  util::SecretBytes key(n);
  for (size_t i = 0; i < n; ++i) key.data()[i] = static_cast<uint8_t>(i);
  return key;
}

TEST(FormatTest, SectionNonces) {
  struct Case {
    int64_t index;
    const char* prefix;  // the rest of the 24 bytes is zero
  };
  // The indexes sit where the varint grows: 63 doubles to 126, the last value in one byte, 64 to
  // 128, the first in two, and 8192 to 16384, the first in three.
  const Case cases[] = {{0, "00"}, {1, "02"}, {63, "7e"}, {64, "8001"}, {300, "d804"}, {8192, "808001"}};
  for (const Case& c : cases) {
    std::string want = c.prefix;
    // Two hex digits stand for each byte, so the prefix is filled with zeros up to 48 digits.
    want.resize(2 * kNonceSize, '0');
    EXPECT_EQ(util::HexLower(AsBytes(NonceForSection(c.index))), want) << c.index;
  }
}

TEST(FormatTest, SizeConversions) {
  // The pairs step across section boundaries: 131072 bytes need one MAC, 131073 need two, and
  // 524288 are exactly four full sections, adding 64.
  const std::pair<int64_t, int64_t> ciphertext_sizes[] = {
      {0, 0}, {1, 17}, {131072, 131088}, {131073, 131105}, {200000, 200032}, {524288, 524352}};
  for (auto [p, c] : ciphertext_sizes) EXPECT_EQ(*ComputeCiphertextSize(p), c) << p;

  struct Plain {
    int64_t a, b, want;
  };
  // 200031 is the offset of the last byte of a 200032-byte body and maps to 199999, the last
  // plaintext byte. The final row starts at section 1, so only one MAC is taken off.
  const Plain plaintext_sizes[] = {{0, 0, 0},           {0, 17, 1},           {0, 131088, 131072},
                                   {0, 200032, 200000}, {0, 524352, 524288},  {0, 200031, 199999},
                                   {131088, 200032, 200016}};
  for (const Plain& p : plaintext_sizes) {
    EXPECT_EQ(*ComputePlaintextSize(p.a, p.b), p.want) << p.a << ", " << p.b;
  }

  // Sums that would pass INT64_MAX, and offsets that are no offsets, are refused.
  // The largest plaintext size whose body size fits gives exactly INT64_MAX.
  constexpr int64_t kLargest = 9222246274370111471;
  EXPECT_EQ(*ComputeCiphertextSize(kLargest), INT64_MAX);
  // One byte above kLargest already pushes the sum past INT64_MAX, so the limit is tested from
  // both sides.
  for (int64_t p : {int64_t{-1}, kLargest + 1, INT64_MAX}) {
    Result<int64_t> c = ComputeCiphertextSize(p);
    ASSERT_FALSE(c) << p;
    EXPECT_TRUE(c.error().Is(InvalidPosition));
  }
  EXPECT_TRUE(ComputePlaintextSize(-1, 5).error().Is(InvalidPosition));
  EXPECT_TRUE(ComputePlaintextSize(6, 5).error().Is(InvalidPosition));
  // A rounding-up division that first added the divisor would overflow here.
  EXPECT_TRUE(ComputePlaintextSize(0, INT64_MAX));
}

TEST(FormatTest, ShortenedHex) {
  Bytes b41(41, '\0');
  for (size_t i = 0; i < b41.size(); ++i) b41[i] = static_cast<char>(i);
  EXPECT_EQ(shortenedHex(b41), util::HexLower(b41));
  EXPECT_EQ(shortenedHex(b41).size(), 82u);
  // 0x29 is 41, so the bytes go on counting. Of the 42, the first 8 and the last 32 are shown, and
  // only 08 and 09 drop out.
  const Bytes b42 = b41 + "\x29";
  EXPECT_EQ(shortenedHex(b42), "0001020304050607...0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728"
                               "29");
  EXPECT_EQ(shortenedHex(""), "");
}

TEST(FormatTest, SectionsBothWays) {
  const util::SecretBytes key = RandomKey();
  ASSERT_EQ(key.size(), kKeySize);
  EXPECT_FALSE(key.Equals(RandomKey().view()));
  const Bytes plain = "one section of plaintext";
  Result<Bytes> sealed = encryptSection(plain, 5, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + kMACSize);
  EXPECT_EQ(*decryptSection(*sealed, 5, key), plain);
  // Another index is another nonce.
  EXPECT_EQ(decryptSection(*sealed, 4, key).error().Text(), "Error decrypting section 4: exit(-1)");
  // Sixteen bytes are a MAC with no ciphertext, which is refused because the format has no empty
  // section.
  EXPECT_EQ(decryptSection(sealed->substr(0, 16), 5, key).error().Text(), "ciphertext is too small to decrypt 16");
  EXPECT_EQ(decryptSection("", 5, key).error().Text(), "ciphertext is too small to decrypt 0");
}

// Keys of another length are refused before libsodium sees them (ASan watches the reads).
TEST(FormatTest, KeysOfAnotherLength) {
  // No key at all, one byte short and one byte over.
  for (size_t n : {0, 31, 33}) {
    SCOPED_TRACE(n);
    const util::SecretBytes key = KeyOfSize(n);
    const std::string want = "attachment key must be " + std::to_string(kKeySize) + " bytes, got " + std::to_string(n);
    EXPECT_EQ(encryptSection("abc", 0, key).error().Text(), want);
    // These bytes are long enough to be tried as a section, so getting the key's message shows
    // that its length is checked before anything is opened.
    EXPECT_EQ(decryptSection(Bytes(40, 'x'), 0, key).error().Text(), want);
    EXPECT_EQ(computeMACKey(key).error().Text(), want);
    EXPECT_EQ(NewEncryptingReader(std::make_unique<MemorySource>("abc"), key).error().Text(), want);
    EXPECT_EQ(NewEncryptingReader(std::make_unique<MemorySource>("abc"), key, RunningMAC::kWithout).error().Text(),
              want);
    EXPECT_EQ(NewDecryptingReader(0, 0, std::make_unique<MemorySource>(Bytes(40, 'x')), key).error().Text(), want);
  }
}

// The MAC key is HMAC-SHA256 under the label, over the key (OpenSSL's one-shot call here).
TEST(FormatTest, MACKey) {
  const util::SecretBytes key = KeyOfSize(kKeySize);
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The label takes the HMAC key's place and the attachment key is the message; exchanging them
  // would give another result.
  HMAC(EVP_sha256(), types::AttachmentMACKeyLabel.data(), static_cast<int>(types::AttachmentMACKeyLabel.size()),
       key.data(), key.size(), want, &n);
  Result<util::SecretBytes> mac_key = computeMACKey(key);
  ASSERT_TRUE(mac_key);
  EXPECT_TRUE(mac_key->Equals(BytesView(reinterpret_cast<char*>(want), n)));
}

// Every section sealed or opened writes its line, without a level word; off, nothing.
TEST(FormatTest, SectionLogLine) {
  const util::SecretBytes key = KeyOfSize(kKeySize);
  // 100 bytes are above the 41 that shortenedHex writes in full, so the line carries the shortened
  // form.
  const Bytes long_plain(100, 'a');
  Bytes sealed;
  {
    testing::LogCapture capture(testing::CaptureSink::Form::kBody);
    sealed = *encryptSection(long_plain, 64, key);
    ASSERT_TRUE(decryptSection(sealed, 64, key));
    // Index 64 encodes as 8001, and 44 zeros complete the 48 digits of the nonce.
    const std::string want = "nonce=8001" + std::string(44, '0') + " mac=" + util::HexLower(sealed.substr(0, 16)) +
                             " l(ct)=100 ct=" + shortenedHex(sealed.substr(16));
    // Sealing writes one line and opening another, and both show the same nonce, MAC and
    // ciphertext.
    ASSERT_EQ(capture.Lines().size(), 2u);
    EXPECT_EQ(capture.Lines()[0], want);
    EXPECT_EQ(capture.Lines()[1], want);
    // Guards the test's own premise that the ciphertext was long enough to be shortened.
    EXPECT_NE(want.find("..."), std::string::npos);
  }
  {
    testing::LogCapture capture(testing::CaptureSink::Form::kBody);
    SetSectionLogging(false);
    ASSERT_TRUE(encryptSection(long_plain, 64, key));
    SetSectionLogging(true);
    EXPECT_TRUE(capture.Lines().empty());
  }
}

// ---- Deduplication seed ----

class FailingReader final : public util::Reader {
 public:
  // The first call gives one byte and later calls fail, so the error arrives after some content
  // has already been taken in.
  Result<size_t> Read(char* buf, size_t n) override {
    if (given_) return Fail(cause);
    given_ = true;
    buf[0] = 'x';
    return size_t{1};
  }
  const Error cause = Error::New("disk on fire");

 private:
  bool given_ = false;
};

TEST(DeduplicationTest, SeedKeyHasTheOrganisationFirst) {
  const Bytes content(300000, 'q');
  const Bytes account = "account-id", org = "org-id";
  Bytes key(types::DeduplicationSeedLabel);
  // The HMAC key is the label, 0x01, the organisation, 0x01, the account. The separators mark
  // where each part begins, so "ab" with "c" and "a" with "bc" give different keys.
  key += '\x01' + org + '\x01' + account;
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), UData(content), content.size(), want, &n);

  util::BytesReader r(content);
  Result<DeduplicationResult> seed = ComputeDeduplicationSeed(account, org, r);
  ASSERT_TRUE(seed);
  EXPECT_TRUE(seed->DeduplicationSeed.Equals(BytesView(reinterpret_cast<char*>(want), n)));
  EXPECT_EQ(seed->ContentSize, 300000);

  util::BytesReader swapped_reader(content);
  // The same two identifiers in exchanged places must give another seed, which fails if their
  // order stops mattering.
  Result<DeduplicationResult> swapped = ComputeDeduplicationSeed(org, account, swapped_reader);
  EXPECT_FALSE(swapped->DeduplicationSeed.Equals(seed->DeduplicationSeed.view()));
}

// Pinned with Python's hmac and hashlib, so that the label stays what it is.
TEST(DeduplicationTest, PinnedSeed) {
  util::BytesReader r("attachment body, section 0");
  Result<DeduplicationResult> seed = ComputeDeduplicationSeed("account-id", "org-id", r);
  ASSERT_TRUE(seed);
  EXPECT_EQ(util::HexLower(seed->DeduplicationSeed.view()),
            "4a734f4fbf739d19cb705c41dc4e606408da562e2b3b61ca84b7c82a118ef21f"
            "6e3301c8d5609dc20c9ea6530d6c8b89a2af72fa4c5c4f9e6da0b9d52c659692");
  // The text is 26 bytes long; the size counts content only, not the label or the identifiers.
  EXPECT_EQ(seed->ContentSize, 26);
  util::BytesReader empty("");
  // Empty content is no error: it still gives a result, with size 0.
  EXPECT_EQ(ComputeDeduplicationSeed("a", "o", empty)->ContentSize, 0);
}

TEST(DeduplicationTest, FailingSource) {
  FailingReader r;
  Result<DeduplicationResult> seed = ComputeDeduplicationSeed("a", "o", r);
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().Text(), "Error writing content to be mac'ed: disk on fire");
  // The added text must wrap the reader's error, not replace it, so that callers can still test
  // for the cause.
  EXPECT_TRUE(seed.error().Is(r.cause));
}

}  // namespace
}  // namespace quor::quorattach
