#pragma once

// Secret bytes: a buffer that overwrites itself with zeros (sodium_memzero) when it is
// cleared, resized smaller, moved from or destroyed. Keys, seeds, passwords and derived
// secrets live here and nowhere else; working copies in other buffers are wiped with
// Zero() on every way out.

#include "quorlib/util/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quor::util {

// Overwrites every byte of the buffer with 0 in place. Never fails and is not optimised away.
void Zero(std::span<uint8_t> buffer);
void Zero(std::span<char> buffer);
inline void Zero(Bytes& buffer) { Zero(std::span<char>(buffer.data(), buffer.size())); }

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);  // `size` zero bytes
  explicit SecretBytes(BytesView bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  // An explicit copy, for the rare place that must hold two.
  SecretBytes Clone() const { return SecretBytes(view()); }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<uint8_t> span() { return data_; }
  std::span<const uint8_t> span() const { return data_; }
  BytesView view() const {
    return BytesView(reinterpret_cast<const char*>(data_.data()), data_.size());
  }

  // Wipes and empties the buffer.
  void Clear();
  // Wipes the old contents and resizes to `size` zero bytes.
  void Reset(size_t size);

  // Constant-time comparison of contents (sizes compared first).
  bool Equals(BytesView other) const;

 private:
  std::vector<uint8_t> data_;
};

}  // namespace quor::util
