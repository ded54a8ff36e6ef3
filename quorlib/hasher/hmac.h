#pragma once

// HMAC-SHA256 and HMAC-SHA512 (RFC 2104), one-shot and streaming, and the streaming form of
// SHA-256, all from OpenSSL. The algorithms are fetched once per process.

#include "quorlib/hasher/sha.h"
#include "quorlib/util/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct evp_mac_ctx_st;
struct evp_md_ctx_st;

namespace quor::hasher {

inline constexpr size_t kHmacSha256Size = 32;
inline constexpr size_t kHmacSha512Size = 64;

enum class HmacDigest { kSha256, kSha512 };

// A running HMAC. Feed it with Update, read the tag of everything fed so far with Sum (which
// does not end it). Nothing fails: a failure inside the library (it can only run out of
// memory) ends the process. Copy deleted; one task uses it at a time.
class Hmac {
 public:
  // A new HMAC under `key`, which may be empty. OpenSSL keeps its own copy of the key and
  // wipes it when the Hmac is destroyed.
  Hmac(HmacDigest digest, BytesView key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  Hmac(Hmac&& other) noexcept;
  Hmac& operator=(Hmac&& other) noexcept;

  // An independent HMAC in the same state, for going back to it later.
  Hmac Clone() const;

  void Update(BytesView data);
  // The size of the tag: kHmacSha256Size or kHmacSha512Size.
  size_t Size() const { return size_; }
  // Writes the tag of the bytes fed so far into `out`, which holds exactly Size() bytes.
  // The HMAC goes on accumulating.
  void Sum(std::span<uint8_t> out) const;
  Bytes Sum() const;

 private:
  Hmac(evp_mac_ctx_st* ctx, size_t size) : ctx_(ctx), size_(size) {}

  evp_mac_ctx_st* ctx_ = nullptr;
  size_t size_ = 0;
};

// One-shot tags of `data` under `key`.
Bytes HmacSha256(BytesView key, BytesView data);
Bytes HmacSha512(BytesView key, BytesView data);

// SHA-256 of bytes that arrive piece by piece; the digest equals Sha256 of their
// concatenation. Nothing fails (as Sha256). Copy deleted.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(BytesView data);
  // The digest of everything fed so far; the stream goes on accumulating.
  Sha256Digest Sum() const;

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace quor::hasher
