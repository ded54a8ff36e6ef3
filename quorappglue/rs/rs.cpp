#include "quorappglue/rs/rs.h"

// fec.h declares C functions without saying so.
extern "C" {
#include <fec.h>
}

#include <utility>
#include <vector>

namespace quor::rs {
namespace {

// True when x generates every non-zero element of GF(2)[x] / `poly`, which must have
// degree `m` exactly: the order of x is 2^m - 1. libfec itself only checks that
// x^(2^m - 1) = 1, which a reducible polynomial such as 0x11B passes.
bool IsPrimitive(int poly, int m) {
  if (poly >> m != 1) return false;
  const int nn = (1 << m) - 1;
  int sr = 1;
  for (int i = 1; i <= nn; ++i) {
    sr <<= 1;
    if (sr & (1 << m)) sr ^= poly;
    if (sr == 1) return i == nn;
    if (sr == 0) return false;
  }
  return false;
}

}  // namespace

rsEncoder::rsEncoder(rsEncoder&& other) noexcept
    : codec_(std::exchange(other.codec_, nullptr)),
      data_size_(other.data_size_),
      parity_size_(other.parity_size_) {}

rsEncoder& rsEncoder::operator=(rsEncoder&& other) noexcept {
  if (this != &other) {
    Close();
    codec_ = std::exchange(other.codec_, nullptr);
    data_size_ = other.data_size_;
    parity_size_ = other.parity_size_;
  }
  return *this;
}

void rsEncoder::Close() {
  if (codec_ != nullptr) free_rs_char(std::exchange(codec_, nullptr));
}

Result<Bytes> rsEncoder::Encode(BytesView data) const {
  if (codec_ == nullptr) return Fail("RS encoder closed");
  if (data.size() < static_cast<size_t>(data_size_)) {
    return Failf("RS encode: %zu bytes, need %d", data.size(), data_size_);
  }
  Bytes block(data.substr(0, data_size_));
  block.resize(data_size_ + parity_size_);
  encode_rs_char(codec_, UData(block), UData(block) + data_size_);
  return block;
}

Result<Bytes> rsEncoder::Decode(std::span<unsigned char> block) const {
  if (codec_ == nullptr || block.size() != static_cast<size_t>(data_size_ + parity_size_)) {
    return Fail("Decoding failed");
  }
  // libfec corrects in its own copy only when it succeeds; work on a copy all the same so
  // that a failure leaves the caller's block as it was.
  std::vector<unsigned char> work(block.begin(), block.end());
  if (decode_rs_char(codec_, work.data(), nullptr, 0) < 0) return Fail("Decoding failed");
  std::copy(work.begin(), work.end(), block.begin());
  return Bytes(reinterpret_cast<const char*>(work.data()), data_size_);
}

Result<rsEncoder> NewRS(int symbol_size, int field_polynomial, int first_root,
                        int primitive_element, int roots, int shortening) {
  const auto refuse = [] { return Fail("Could not create RS encoder"); };
  if (symbol_size < 0 || field_polynomial < 0 || first_root < 0 || primitive_element < 0 ||
      roots < 0 || shortening < 0 || symbol_size > 8) {
    return refuse();
  }
  const int size = 1 << symbol_size;
  if (first_root >= size || primitive_element == 0 || primitive_element >= size ||
      roots >= size || shortening >= size - 1 - roots ||
      !IsPrimitive(field_polynomial, symbol_size)) {
    return refuse();
  }
  void* codec = init_rs_char(symbol_size, field_polynomial, first_root, primitive_element,
                             roots, shortening);
  if (codec == nullptr) return refuse();
  return rsEncoder(codec, size - shortening - roots - 1, roots);
}

Result<rsEncoder> NewRSSimple(int data_bytes, int parity_bytes) {
  return NewRS(8, 0x11D, 0, 2, parity_bytes, 255 - data_bytes - parity_bytes);
}

}  // namespace quor::rs
