#include "quorlib/secretbox/secretbox.h"

#include "quorlib/secretbox/sodium_init.h"
#include "quorlib/util/secret.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace quor::secretbox {

static_assert(kKeySize == crypto_secretbox_KEYBYTES);
static_assert(kNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(kMacSize == crypto_secretbox_MACBYTES);

Result<Bytes> EasySeal(BytesView message, BytesView key) {
  if (key.size() != kKeySize) {
    return Failf("secretbox.EasySeal: key must be %zu bytes, got %zu", kKeySize, key.size());
  }
  InitSodium();
  // Every byte of the box is written below, so the buffer is not zero-filled first.
  // The callback returns the size asked for, not its `n`: libstdc++ 12 passes the grown
  // capacity there, and returning it would keep bytes that were never written.
  const size_t box_size = kOverhead + message.size();
  Bytes box;
  int rc = 0;
  box.resize_and_overwrite(box_size, [&](char* p, size_t) {
    auto* out = reinterpret_cast<unsigned char*>(p);
    randombytes_buf(out, kNonceSize);
    rc = crypto_secretbox_easy(out + kNonceSize, UData(message), message.size(), out, UData(key));
    return box_size;
  });
  // crypto_secretbox_easy fails only for messages longer than the library's maximum,
  // which no std::string can hold; checked all the same.
  if (rc != 0) return Fail("secretbox.EasySeal: crypto_secretbox_easy failed");
  return box;
}

std::optional<Bytes> EasyOpen(BytesView box, BytesView key) {
  if (box.size() < kOverhead) return std::nullopt;
  InitSodium();

  // The working key: the caller's bytes when they are long enough, else a zero-filled copy.
  std::array<unsigned char, kKeySize> padded{};
  const unsigned char* k = UData(key);
  if (key.size() < kKeySize) {
    if (!key.empty()) std::memcpy(padded.data(), key.data(), key.size());
    k = padded.data();
  }

  const unsigned char* in = UData(box);
  // The authenticator is checked before anything is written; on success every byte is.
  const size_t message_size = box.size() - kOverhead;
  Bytes message;
  int rc = 0;
  message.resize_and_overwrite(message_size, [&](char* p, size_t) {
    rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(p), in + kNonceSize,
                                    box.size() - kNonceSize, in, k);
    return message_size;
  });
  util::Zero(std::span<uint8_t>(padded));
  if (rc != 0) return std::nullopt;
  return message;
}

}  // namespace quor::secretbox
