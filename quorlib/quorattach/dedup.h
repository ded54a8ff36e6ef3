#pragma once

// The deduplication seed of an attachment's plaintext.

#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"
#include "quorlib/util/reader.h"
#include "quorlib/util/secret.h"

#include <cstdint>

namespace quor::quorattach {

struct DeduplicationResult {
  // HMAC-SHA512 of the whole content (64 bytes).
  util::SecretBytes DeduplicationSeed;
  // The number of content bytes read.
  int64_t ContentSize = 0;
};

// Reads `content` to its end into an HMAC-SHA512 keyed with
//   seed label (types/constants.h) | 0x01 | org_id | 0x01 | account_id
// (the organisation comes before the account) and returns the tag with the byte count. A
// read failure gives "Error writing content to be mac'ed: %s" with the cause kept.
Result<DeduplicationResult> ComputeDeduplicationSeed(BytesView account_id, BytesView org_id,
                                                     util::Reader& content);

}  // namespace quor::quorattach
