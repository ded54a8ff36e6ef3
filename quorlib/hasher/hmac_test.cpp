/*
 * Checks the HMACs and the SHA-256 stream against known answers. The table of RFC 4231 cases
 * serves two tests: one walks through all of it, the other takes its expected tag from the entry
 * at index 1, so reordering the table would break the clone test. Several tests read a result
 * while input is still arriving, because a read that closed or changed the running state would
 * spoil the final value.
 */
#include "quorlib/hasher/hmac.h"

#include "quorlib/util/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::hasher {
namespace {

using util::HexLower;

// Key and data are raw bytes, while the expected tags are lower-case hex to match what HexLower
// returns.
struct Rfc4231Case {
  const char* name;
  std::string key;
  std::string data;
  const char* sha256;  // tag in hex; Test Case 5 gives only the first 128 bits
  const char* sha512;
};

// Takes two digits at a time, so "0102" becomes the bytes 01 and 02. The i + 1 bound drops an odd
// last digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 4231, section 4 (Test Cases 1 to 7).
const Rfc4231Case kRfc4231[] = {
    {"case 1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
     "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {"case 2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
     "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
    {"case 4", Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     std::string(50, '\xcd'),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
     "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {"case 5", std::string(20, '\x0c'), "Test With Truncation",
     "a3b6167473100ee06e0c796c2955552b", "415fad6271580a531d4179bc891d87a6"},
    {"case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    {"case 7", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. "
     "The key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
     "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
};

// The published tags, through the one-shot calls and through a running HMAC fed one byte at
// a time (with a look at the tag halfway, which must not end it).
TEST(HmacTest, Rfc4231Vectors) {
  for (const Rfc4231Case& c : kRfc4231) {
    // Names the case in each failure message, since the same checks run for every entry.
    SCOPED_TRACE(c.name);
    const std::string want256 = c.sha256, want512 = c.sha512;
    // Cutting the result to the length of the expected text lets one check serve both the full
    // tags and the 32 hex digits of case 5.
    EXPECT_EQ(HexLower(HmacSha256(c.key, c.data)).substr(0, want256.size()), want256);
    EXPECT_EQ(HexLower(HmacSha512(c.key, c.data)).substr(0, want512.size()), want512);

    for (HmacDigest d : {HmacDigest::kSha256, HmacDigest::kSha512}) {
      // The 131-byte keys of cases 6 and 7 exceed the block size of both digests (64 and 128
      // bytes), so they exercise the path that hashes the key first.
      Hmac h(d, c.key);
      for (size_t i = 0; i < c.data.size(); ++i) {
        h.Update(BytesView(c.data).substr(i, 1));
        // For the 8 bytes of "Hi There" this read comes at i == 4, with five bytes fed and three
        // still to come.
        if (i == c.data.size() / 2) (void)h.Sum();
      }
      const std::string& want = d == HmacDigest::kSha256 ? want256 : want512;
      EXPECT_EQ(h.Size(), d == HmacDigest::kSha256 ? kHmacSha256Size : kHmacSha512Size);
      EXPECT_EQ(HexLower(h.Sum()).substr(0, want.size()), want);
    }
  }
}

// A clone goes its own way: feeding one leaves the other as it was.
TEST(HmacTest, CloneIsIndependent) {
  Hmac h(HmacDigest::kSha256, "Jefe");
  h.Update("what do ya want ");
  // The clone branches off after 16 of the 28 bytes of case 2.
  Hmac c = h.Clone();
  h.Update("for nothing?");
  EXPECT_EQ(HexLower(h.Sum()), kRfc4231[1].sha256);
  // Had the two shared state, the ending fed to h would show up in this tag.
  EXPECT_EQ(c.Sum(), HmacSha256("Jefe", "what do ya want "));
  // Given the same ending, the clone must arrive at the same full tag as h.
  c.Update("for nothing?");
  EXPECT_EQ(HexLower(c.Sum()), kRfc4231[1].sha256);
}

// An empty key and no data are legal HMAC inputs (checked against Python's hmac module).
TEST(HmacTest, EmptyKeyAndData) {
  EXPECT_EQ(HexLower(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  Hmac moved(HmacDigest::kSha256, "");
  // The key is set only in the first constructor, so h gives the right tag only if the move
  // carried the keyed context over.
  Hmac h = std::move(moved);
  EXPECT_EQ(h.Sum(), HmacSha256("", ""));
}

// FIPS 180-2 appendix B.1 and B.2, fed in pieces, with a look at the digest in between.
TEST(Sha256StreamTest, PiecesGiveTheDigestOfTheWhole) {
  const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Stream s;
  // Reading before any input gives the digest of the empty message and must leave the stream
  // usable for the pieces below.
  EXPECT_EQ(HexLower(AsBytes(s.Sum())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  s.Update("a");
  // An empty piece must change nothing: "a", "" and "bc" together are "abc".
  s.Update("");
  s.Update("bc");
  EXPECT_EQ(HexLower(AsBytes(s.Sum())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream t;
  // Steps of 5 over 56 bytes make eleven full pieces and a last one of a single byte, which substr
  // cuts short. With at least 9 bytes of padding the message spills into a second 64-byte block.
  for (size_t i = 0; i < two_block.size(); i += 5) t.Update(BytesView(two_block).substr(i, 5));
  EXPECT_EQ(HexLower(AsBytes(t.Sum())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace quor::hasher
