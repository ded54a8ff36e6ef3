#pragma once

// Opening message contents. Internal to the store's ingestion.

#include "quorapp/client_backend/client_backend.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <memory>

namespace quor::client_backend {

// The channel session key of `key` as the local account's share of it holds it (opened once
// per share row). The share and opening errors unchanged.
Result<std::shared_ptr<symmetric::SymmetricKey>> sessionKeyOf(ClientBackend& store,
                                                              const ChannelSessionKeyRow& key);

class AheadMessageWork;  // mapping.h

// `ciphertext` opened with the session key `session_key` (a hash) and unpadded, through
// `ahead` when given (AheadMessageWork::Open). The lookup, share, opening and unpadding
// errors unchanged.
Result<Bytes> openWithSessionKey(ClientBackend& store, BytesView session_key, BytesView ciphertext,
                                 AheadMessageWork* ahead = nullptr);

}  // namespace quor::client_backend
