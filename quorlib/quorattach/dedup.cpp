/*
 * Streams the content through an HMAC whose key combines a fixed label with the two ids, counting
 * bytes on the way. Content is read in pieces of at most 256 KiB, so memory use does not grow with
 * its size.
 */
#include "quorlib/quorattach/dedup.h"

#include "quorlib/hasher/hmac.h"
#include "quorlib/types/constants.h"

#include <vector>

namespace quor::quorattach {

Result<DeduplicationResult> ComputeDeduplicationSeed(BytesView account_id, BytesView org_id,
                                                     util::Reader& content) {
  Bytes key(types::DeduplicationSeedLabel);
  // Without the 0x01 bytes, organisation "ab" with account "c" would give the same key as "a" with
  // "bc".
  key.push_back('\x01');
  key.append(org_id);
  key.push_back('\x01');
  key.append(account_id);
  hasher::Hmac h(hasher::HmacDigest::kSha512, key);

  DeduplicationResult result;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    Result<size_t> n = content.Read(buf.data(), buf.size());
    if (!n) {
      if (n.error() == util::EndOfStream) break;
      const Error& e = n.error();
      return Fail(e.WithText(Sprintf("Error writing content to be mac'ed: %s", e.c_str())));
    }
    // An empty read also counts as the end, which keeps the loop from spinning.
    if (*n == 0) break;
    h.Update(BytesView(buf.data(), *n));
    result.ContentSize += static_cast<int64_t>(*n);
  }
  result.DeduplicationSeed.Reset(hasher::kHmacSha512Size);
  h.Sum(result.DeduplicationSeed.span());
  return result;
}

}  // namespace quor::quorattach
