// The encrypting and decrypting readers against bodies built in the tests with libsodium and
// OpenSSL called directly.

#include "quorlib/quorattach/analyse.h"
#include "quorlib/quorattach/decrypting_reader.h"
#include "quorlib/quorattach/encrypting_reader.h"
#include "quorlib/quorattach/format.h"
#include "quorlib/types/constants.h"
#include "quorlib/util/hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor::quorattach {
namespace {

constexpr int64_t P = kPlaintextSectionSize;
constexpr int64_t S = kSealedSectionSize;

util::SecretBytes TestKey(char first = 0) {
  util::SecretBytes key(kKeySize);
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(first + i);
  return key;
}

Bytes Plaintext(size_t n) {
  Bytes p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 131 + i / 7) % 251);
  return p;
}

// The body as the format describes it, sealed section by section with crypto_secretbox_easy
// (MAC then ciphertext) under the index nonce, without any code of the package.
Bytes SealedByHand(BytesView plain, const util::SecretBytes& key) {
  Bytes body;
  for (int64_t i = 0; i * P < static_cast<int64_t>(plain.size()); ++i) {
    const BytesView piece = plain.substr(i * P, P);
    unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
    // Zig-zag varint of i.
    uint64_t v = static_cast<uint64_t>(i) << 1;
    size_t k = 0;
    for (; v >= 0x80; v >>= 7) nonce[k++] = static_cast<unsigned char>(v | 0x80);
    nonce[k] = static_cast<unsigned char>(v);
    Bytes sealed(piece.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(UData(sealed), UData(piece), piece.size(), nonce, key.data());
    body += sealed;
  }
  return body;
}

Bytes OpensslHmacSha256(BytesView key, BytesView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), UData(data), data.size(), out, &n);
  return Bytes(reinterpret_cast<char*>(out), n);
}

// The running MAC of `sealed_bytes` as the format defines it.
Bytes ExpectedMAC(const util::SecretBytes& key, BytesView sealed_bytes) {
  return OpensslHmacSha256(OpensslHmacSha256(types::AttachmentMACKeyLabel, key.view()), sealed_bytes);
}

// Reads `r` to its end with reads of at most `chunk` bytes. On failure `got` holds what came
// before it.
Result<void> ReadAll(util::Reader& r, size_t chunk, Bytes& got) {
  std::vector<char> buf(chunk);
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n) {
      if (n.error() == util::EndOfStream) return Ok();
      return Fail(n.error());
    }
    EXPECT_GT(*n, 0u);
    EXPECT_LE(*n, chunk);
    got.append(buf.data(), *n);
  }
}

Bytes MustReadAll(util::Reader& r, size_t chunk) {
  Bytes got;
  Result<void> ok = ReadAll(r, chunk, got);
  EXPECT_TRUE(ok) << ok.error().Text();
  return got;
}

// A source over bytes in memory that can be told to give at most `per_read` bytes a read
// and to fail a chosen read or seek once. It counts how it was used.
class TestSource final : public ReaderSeekerCloser {
 public:
  explicit TestSource(Bytes data) : data_(std::move(data)), mem_(data_) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    if (reads == fail_read) return Fail(read_error);
    return mem_.Read(buf, std::min(n, per_read));
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    ++seeks;
    if (seeks == fail_seek) return Fail("disk went away");
    return mem_.Seek(offset, whence);
  }
  Result<void> Close() override {
    ++closes;
    return Ok();
  }

  size_t per_read = SIZE_MAX;
  int fail_read = 0;  // the 1-based read that fails, 0 for none
  int fail_seek = 0;
  Error read_error = Error::New("read broke");
  int reads = 0, seeks = 0, closes = 0;

 private:
  Bytes data_;
  MemorySource mem_;
};

std::unique_ptr<EncryptingReader> Encrypting(std::unique_ptr<ReaderSeekerCloser> src,
                                             RunningMAC mac = RunningMAC::kWith) {
  auto r = NewEncryptingReader(std::move(src), TestKey(), mac);
  EXPECT_TRUE(r);
  return std::move(*r);
}

std::unique_ptr<EncryptingReader> Encrypting(BytesView plain, RunningMAC mac = RunningMAC::kWith) {
  return Encrypting(std::make_unique<TestSource>(Bytes(plain)), mac);
}

class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSectionLogging(false); }
  void TearDown() override { SetSectionLogging(true); }
};

// The body equals the hand-sealed sections for sizes around the section boundaries, with or
// without the running MAC.
TEST_F(ReadersTest, BodyEqualsSectionsSealedOneByOne) {
  const size_t sizes[] = {0, 1, 131071, 131072, 131073, 524288, 524289, 1100000};
  const util::SecretBytes key = TestKey();
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes plain = Plaintext(size);
    const Bytes want = SealedByHand(plain, key);
    EXPECT_EQ(static_cast<int64_t>(want.size()), *ComputeCiphertextSize(size));
    for (RunningMAC mac : {RunningMAC::kWith, RunningMAC::kWithout}) {
      auto r = Encrypting(plain, mac);
      EXPECT_TRUE(MustReadAll(*r, 65536) == want);
    }
  }
}

// How the reader is read, and how its source gives bytes, does not change the body.
TEST_F(ReadersTest, BodyDoesNotDependOnReadSizes) {
  struct Way {
    const char* name;
    size_t buffer;
    size_t per_source_read;
  };
  const Way ways[] = {
      {"1-byte reads", 1, SIZE_MAX},
      {"7-byte reads", 7, SIZE_MAX},
      {"4 whole sections a read", 524352, SIZE_MAX},
      {"source gives 1 byte a read", 524352, 1},
      {"odd buffer, source gives 1000", 131089, 1000},
  };
  const util::SecretBytes key = TestKey();
  for (size_t size : {size_t{0}, size_t{131073}, size_t{524289}}) {
    const Bytes plain = Plaintext(size);
    const Bytes want = SealedByHand(plain, key);
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(size) + " bytes");
      auto src = std::make_unique<TestSource>(plain);
      src->per_read = w.per_source_read;
      auto r = Encrypting(std::move(src));
      const Bytes got = MustReadAll(*r, w.buffer);
      EXPECT_TRUE(got == want);
      EXPECT_EQ(r->CiphertextMAC(), ExpectedMAC(key, want));
    }
  }
}

// One body pinned as computed by a separate program over libsodium (key 00 01 .. 1f), with
// its MAC and SHA-256 computed by Python's hmac and hashlib: a change made on both sides of
// the comparison above, or to the MAC-key label, shows here.
TEST_F(ReadersTest, PinnedShortBody) {
  const Bytes plain = "attachment body, section 0";
  auto r = Encrypting(plain);
  EXPECT_EQ(util::HexLower(MustReadAll(*r, 100)),
            "36f45a99baf6ac39bfaf39f4d0c776ca2b7a8420fbc2d2563220526d4a22c7fec4471193338f47224b33");
  EXPECT_EQ(util::HexLower(r->CiphertextMAC()),
            "d65e02f55e99a6d9b74c89c7b3530c2c0b135fced69e7627d2d650e0ea5c621a");
  MemorySource src(plain);
  Result<Analysis> a = Analyse(src, TestKey());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->CiphertextLength, 42);
  EXPECT_EQ(util::HexLower(AsBytes(a->CiphertextDigest)),
            "4981a47cb9c16c3ca49044732ed6502e6f958c44d05b4ec718b4505aa0a1b485");
}

// Seeking lands on exactly the body's bytes from there on, whichever way the reader is then
// read (a small buffer through the section buffer, a large one sealing in place).
TEST_F(ReadersTest, SeekNearSectionBoundaries) {
  const Bytes plain = Plaintext(2 * P + 1000);  // 3 sections
  const Bytes body = SealedByHand(plain, TestKey());
  std::vector<int64_t> offsets = {0, 1, 15, 16, 17};
  for (int64_t b : {S, 2 * S, static_cast<int64_t>(body.size())}) {
    for (int64_t d : {-1, 0, 1, 15, 16, 17}) {
      if (b + d <= static_cast<int64_t>(body.size())) offsets.push_back(b + d);
    }
  }
  for (size_t chunk : {size_t{1000}, size_t{2 * S}}) {
    for (int64_t off : offsets) {
      SCOPED_TRACE("offset " + std::to_string(off) + ", reads of " + std::to_string(chunk));
      auto r = Encrypting(plain);
      // Read a little first, so that the seek also throws away a filled buffer.
      char first[5];
      ASSERT_TRUE(r->Read(first, sizeof first));
      ASSERT_EQ(*r->Seek(off, kSeekStart), off);
      EXPECT_TRUE(MustReadAll(*r, chunk) == body.substr(off));
      // The same place reached from the current position.
      ASSERT_EQ(*r->Seek(0, kSeekStart), 0);
      ASSERT_EQ(*r->Seek(off, kSeekCurrent), off);
      EXPECT_TRUE(MustReadAll(*r, chunk) == body.substr(off));
    }
  }
}

TEST_F(ReadersTest, SeekTable) {
  const Bytes plain = Plaintext(200000);
  const Bytes body = SealedByHand(plain, TestKey());

  {
    SCOPED_TRACE("131098, then 10 bytes: bytes 10 to 19 of section 1");
    auto src = std::make_unique<TestSource>(plain);
    TestSource* s = src.get();
    auto r = Encrypting(std::move(src));
    ASSERT_EQ(*r->Seek(131098, kSeekStart), 131098);
    EXPECT_EQ(s->reads, 0);  // nothing read before it is needed
    char buf[10];
    ASSERT_EQ(*r->Read(buf, 10), 10u);
    EXPECT_EQ(BytesView(buf, 10), body.substr(S + 10, 10));
  }
  {
    SCOPED_TRACE("past the end");
    for (int64_t off : {static_cast<int64_t>(body.size()), static_cast<int64_t>(body.size()) + 1,
                        3 * S + 5, INT64_MAX}) {
      auto r = Encrypting(plain);
      ASSERT_EQ(*r->Seek(off, kSeekStart), off);
      char c;
      Result<size_t> n = r->Read(&c, 1);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), util::EndOfStream) << off;
    }
  }
  {
    SCOPED_TRACE("Seek(0, 2)");
    auto r = Encrypting(plain);
    EXPECT_EQ(*r->Seek(0, kSeekEnd), 200032);
    char c;
    EXPECT_EQ(r->Read(&c, 1).error(), util::EndOfStream);
  }

  struct Bad {
    int64_t offset;
    int whence;
    const char* text;
  };
  const Bad bad[] = {
      {1, kSeekEnd, "Seek past EOF"},
      {0, 3, "Seek with invalid whence: 3"},
      {-1, kSeekStart, "Seek with negative offset -1"},
      {-5, kSeekCurrent, "Seek with negative offset -5"},
      {INT64_MAX, kSeekCurrent, "Seek(9223372036854775807, 1) from 100: invalid position"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = Encrypting(plain);
    ASSERT_EQ(*r->Seek(100, kSeekStart), 100);
    Result<int64_t> at = r->Seek(b.offset, b.whence);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().Text(), b.text);
    // A failed seek moves nothing: reading goes on at 100.
    char buf[8];
    ASSERT_EQ(*r->Read(buf, 8), 8u);
    EXPECT_EQ(BytesView(buf, 8), body.substr(100, 8));
  }
  auto r = Encrypting(plain);
  ASSERT_TRUE(r->Seek(INT64_MAX, kSeekStart));
  EXPECT_TRUE(r->Seek(1, kSeekCurrent).error().Is(InvalidPosition));
}

// A failing source: the read fails with the reader's message around the cause, the position
// stays, and the next read seals the same section again.
TEST_F(ReadersTest, FailingSourceLeavesThePosition) {
  const Bytes plain = Plaintext(P + 500);
  const Bytes body = SealedByHand(plain, TestKey());
  struct Case {
    const char* name;
    size_t chunk;
    int fail_read;
    int fail_seek;
    const char* text;
  };
  const Case cases[] = {
      {"read fails in section 1, small reads", 1000, 3, 0,
       "encrypting: refreshCiphertextBuffer() failed: read broke"},
      {"read fails in section 1, whole-section reads", static_cast<size_t>(S), 3, 0,
       "encrypting: refreshCiphertextBuffer() failed: read broke"},
      {"read fails in section 0", 1000, 1, 0, "encrypting: refreshCiphertextBuffer() failed: read broke"},
      {"seek fails before section 1", 1000, 0, 2,
       "encrypting: refreshCiphertextBuffer() failed: "
       "encrypting: plaintextReader.Seek(131072, SEEK_SET) failed: disk went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_unique<TestSource>(plain);
    src->per_read = 100000;  // a section takes two reads
    src->fail_read = c.fail_read;
    src->fail_seek = c.fail_seek;
    const Error cause = src->read_error;
    auto r = Encrypting(std::move(src));
    Bytes got;
    Result<void> first = ReadAll(*r, c.chunk, got);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), c.text);
    if (c.fail_read) {
      EXPECT_TRUE(first.error().Is(cause));
    }
    // Everything up to the failed section arrived, nothing of it.
    EXPECT_EQ(got.size() % S, 0u);
    EXPECT_TRUE(got == body.substr(0, got.size()));
    // The next read starts where the failed one would have.
    EXPECT_TRUE(got + MustReadAll(*r, c.chunk) == body);
  }
}

TEST_F(ReadersTest, CloseClosesTheSource) {
  auto src = std::make_unique<TestSource>(Plaintext(10));
  TestSource* s = src.get();
  auto r = Encrypting(std::move(src));
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(s->closes, 1);
}

// After one pass, the running MAC and Analyse give what HMAC-SHA256 under the derived key
// and SHA-256 give over the body, computed here with OpenSSL's one-shot calls.
TEST_F(ReadersTest, RunningMACAndAnalysisOfOnePass) {
  const util::SecretBytes key = TestKey();
  for (size_t size : {size_t{0}, size_t{1}, size_t{131072}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const Bytes plain = Plaintext(size);
    const Bytes body = SealedByHand(plain, key);
    auto r = Encrypting(plain);
    ASSERT_TRUE(MustReadAll(*r, 4096) == body);
    EXPECT_EQ(r->CiphertextMAC(), ExpectedMAC(key, body));

    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(UData(body), body.size(), digest);
    TestSource src(plain);
    ASSERT_TRUE(src.Seek(77, kSeekStart));  // the analysis needs no rewind
    Result<Analysis> a = Analyse(src, key);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->CiphertextLength, static_cast<int64_t>(body.size()));
    EXPECT_EQ(AsBytes(a->CiphertextDigest), BytesView(reinterpret_cast<char*>(digest), sizeof digest));
    EXPECT_EQ(a->CiphertextMAC, ExpectedMAC(key, body));
    EXPECT_EQ(src.closes, 0);  // the owner closes its source
  }
}

// After a seek the MAC goes on counting the sections sealed again.
TEST_F(ReadersTest, RunningMACCountsSectionsSealedAgain) {
  const util::SecretBytes key = TestKey();
  const Bytes plain = Plaintext(200000);
  const Bytes body = SealedByHand(plain, key);
  auto r = Encrypting(plain);
  ASSERT_TRUE(MustReadAll(*r, 4096) == body);
  ASSERT_TRUE(r->Seek(131098, kSeekStart));
  char buf[10];
  ASSERT_TRUE(r->Read(buf, sizeof buf));
  const Bytes section1 = body.substr(S);
  EXPECT_EQ(r->CiphertextMAC(), ExpectedMAC(key, body + section1));
  ASSERT_TRUE(r->Seek(0, kSeekStart));
  ASSERT_TRUE(MustReadAll(*r, 2 * S) == body);
  EXPECT_EQ(r->CiphertextMAC(), ExpectedMAC(key, body + section1 + body));
}

TEST_F(ReadersTest, MACOfAReaderWithoutOneEndsTheProcess) {
  auto enc = Encrypting(Plaintext(10), RunningMAC::kWithout);
  EXPECT_EXIT((void)enc->CiphertextMAC(), ::testing::ExitedWithCode(1), "without a running MAC");
  auto dec = NewDecryptingReader(0, 0, std::make_unique<MemorySource>(""), TestKey(), RunningMAC::kWithout);
  ASSERT_TRUE(dec);
  EXPECT_EXIT((void)(*dec)->CiphertextMAC(), ::testing::ExitedWithCode(1), "without a running MAC");
}

// ---- Decrypting ----

struct FourSections {
  const util::SecretBytes key = TestKey();
  const Bytes plain = Plaintext(3 * P + 5000);
  const Bytes body = SealedByHand(plain, key);
};

std::unique_ptr<DecryptingReader> Decrypting(int64_t start, int64_t end, BytesView sealed,
                                             const util::SecretBytes& key, RunningMAC mac = RunningMAC::kWith) {
  auto r = NewDecryptingReader(start, end, std::make_unique<TestSource>(Bytes(sealed)), key, mac);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// From every aligned start: the rest of the plaintext, the offsets of the run, and a MAC
// over the sealed bytes read.
TEST_F(ReadersTest, DecryptFromEveryAlignedStart) {
  const FourSections f;
  const int64_t last = static_cast<int64_t>(f.body.size()) - 1;
  for (int64_t k = 0; k < 4; ++k) {
    for (size_t chunk : {size_t{999}, static_cast<size_t>(P)}) {
      SCOPED_TRACE("section " + std::to_string(k) + ", reads of " + std::to_string(chunk));
      const BytesView rest = BytesView(f.body).substr(k * S);
      for (RunningMAC mac : {RunningMAC::kWith, RunningMAC::kWithout}) {
        auto r = Decrypting(k * S, last, rest, f.key, mac);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->StartingPlaintextOffset(), k * P);
        EXPECT_EQ(r->EndingPlaintextOffset(), static_cast<int64_t>(f.plain.size()) - 1);
        EXPECT_TRUE(MustReadAll(*r, chunk) == f.plain.substr(k * P));
        if (mac == RunningMAC::kWith) {
          EXPECT_EQ(r->CiphertextMAC(), ExpectedMAC(f.key, rest));
        }
      }
    }
  }
  auto none = Decrypting(0, 0, "", f.key);
  EXPECT_EQ(none->EndingPlaintextOffset(), 0);
  EXPECT_EQ(none->CiphertextMAC(), ExpectedMAC(f.key, ""));
  EXPECT_EQ(MustReadAll(*none, 10), "");
}

TEST_F(ReadersTest, DecryptStartOffsets) {
  const FourSections f;
  for (int64_t bad : {int64_t{131087}, int64_t{1}, -S, int64_t{-1}}) {
    auto r = NewDecryptingReader(bad, 0, std::make_unique<MemorySource>(""), f.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "starting offset " + std::to_string(bad) + " is not even section");
  }
  auto r = Decrypting(262176, 0, BytesView(f.body).substr(262176), f.key);
  EXPECT_EQ(r->StartingPlaintextOffset(), 262144);
  EXPECT_TRUE(MustReadAll(*r, 5000) == f.plain.substr(262144));
  EXPECT_TRUE(NewDecryptingReader(0, -1, std::make_unique<MemorySource>(""), f.key).error().Is(InvalidPosition));
}

// Sections that do not open fail the read with the reader's message around the cause and
// give nothing of themselves; what came before them has been given.
TEST_F(ReadersTest, DecryptRefusesWhatDoesNotAuthenticate) {
  const FourSections f;
  Bytes swapped = f.body;
  std::copy_n(f.body.begin() + S, S, swapped.begin() + 2 * S);
  std::copy_n(f.body.begin() + 2 * S, S, swapped.begin() + S);
  Bytes flipped = f.body;
  flipped[2 * S + 700] ^= 0x04;
  const Bytes short_last = f.body.substr(0, 2 * S + 16);

  struct Case {
    const char* name;
    BytesView body;
    const util::SecretBytes& key;
    int64_t good_sections;  // sections given before the failure
    std::string cause;
  };
  const util::SecretBytes other_key = TestKey(1);
  const Case cases[] = {
      {"wrong key", f.body, other_key, 0, "decryptSection(0) [131088] failed: Error decrypting section 0: exit(-1)"},
      {"swapped sections", swapped, f.key, 1,
       "decryptSection(1) [131088] failed: Error decrypting section 1: exit(-1)"},
      {"flipped byte", flipped, f.key, 2,
       "decryptSection(2) [131088] failed: Error decrypting section 2: exit(-1)"},
      {"16-byte last piece", short_last, f.key, 2,
       "decryptSection(2) [16] failed: ciphertext is too small to decrypt 16"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1000}, static_cast<size_t>(P)}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      auto r = Decrypting(0, 0, c.body, c.key);
      Bytes got;
      Result<void> read = ReadAll(*r, chunk, got);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Text(),
                "decrypting: refreshPlaintextBuffer() failed: decrypting: " + c.cause);
      EXPECT_TRUE(got == f.plain.substr(0, c.good_sections * P));
      // The MAC covers the sections that opened, not the one that did not.
      EXPECT_EQ(r->CiphertextMAC(), ExpectedMAC(c.key, c.body.substr(0, c.good_sections * S)));
    }
  }
}

TEST_F(ReadersTest, DecryptPassesSourceErrorsOn) {
  const FourSections f;
  auto src = std::make_unique<TestSource>(f.body);
  src->fail_read = 2;
  const Error cause = src->read_error;
  auto r = NewDecryptingReader(0, 0, std::move(src), f.key);
  ASSERT_TRUE(r);
  Bytes got;
  Result<void> read = ReadAll(**r, 1000, got);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "decrypting: refreshPlaintextBuffer() failed: read broke");
  EXPECT_TRUE(read.error().Is(cause));
}

// What the encrypting reader gives from any aligned chunk, the decrypting reader opens.
TEST_F(ReadersTest, ChunkRoundTrip) {
  const FourSections f;
  auto enc = Encrypting(f.plain, RunningMAC::kWithout);
  ASSERT_TRUE(enc->Seek(2 * S, kSeekStart));
  const Bytes chunk = MustReadAll(*enc, 7777);
  auto dec = Decrypting(2 * S, 0, chunk, f.key, RunningMAC::kWithout);
  EXPECT_TRUE(MustReadAll(*dec, 7777) == f.plain.substr(2 * P));
}

}  // namespace
}  // namespace quor::quorattach
