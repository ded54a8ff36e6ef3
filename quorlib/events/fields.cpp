/*
 * Converts integers, byte lists and the chain knowledge byte to and from the parts of an event.
 * Two big-endian helpers do the integer work, and the typed functions around them fix the width.
 * PartReader keeps a position and a failure flag that is never reset, so a caller can read its
 * fields in a row and ask Done() once.
 */
#include "quorlib/events/fields.h"

namespace quor::events {

const Error ErrDeserializerPaniced = Error::New("Deserializer paniced");

namespace {

template <class T>
Bytes EncodeBigEndian(T v, size_t width) {
  Bytes out(width, '\0');
  for (size_t i = 0; i < width; ++i) {
    // The output fills from the back, lowest byte first: 443 is 0x01bb, so out[1] gets 0xbb and
    // then out[0] gets 0x01.
    out[width - 1 - i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i) & 0xff);
  }
  return out;
}

std::optional<uint64_t> DecodeBigEndian(BytesView part, size_t width) {
  if (part.size() < width) return std::nullopt;
  uint64_t v = 0;
  // Where char is signed, a byte such as 0xbb would be sign-extended without the cast and set all
  // higher bits of v.
  for (size_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(part[i]);
  return v;
}

}  // namespace

Bytes EncodeUint16(uint16_t v) { return EncodeBigEndian(v, 2); }
Bytes EncodeInt32(int32_t v) { return EncodeBigEndian(static_cast<uint32_t>(v), 4); }
Bytes EncodeUint64(uint64_t v) { return EncodeBigEndian(v, 8); }

std::optional<uint16_t> DecodeUint16(BytesView part) {
  auto v = DecodeBigEndian(part, 2);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<int32_t> DecodeInt32(BytesView part) {
  auto v = DecodeBigEndian(part, 4);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(*v));
}

std::optional<uint64_t> DecodeUint64(BytesView part) { return DecodeBigEndian(part, 8); }

void AppendList(std::vector<Bytes>& parts, const std::vector<Bytes>& list) {
  parts.push_back(EncodeBigEndian(static_cast<uint32_t>(list.size()), 4));
  parts.insert(parts.end(), list.begin(), list.end());
}

void AppendChainKnowledge(std::vector<Bytes>& parts, ChainKnowledge ck) {
  // The full value leaves no trace in the list, so a reader can recognize it only by running out
  // of parts; the field has to come last.
  if (ck != ChainKnowledgeFull) parts.push_back(Bytes(1, static_cast<char>(ck)));
}

const BytesView* PartReader::Next() {
  // After one failed read nothing advances any more, so no later field is filled from the wrong
  // part.
  if (!ok_ || pos_ >= parts_.size()) {
    ok_ = false;
    return nullptr;
  }
  return &parts_[pos_++];
}

Bytes PartReader::ReadBytes() {
  const BytesView* p = Next();
  return p ? Bytes(*p) : Bytes();
}

uint16_t PartReader::ReadUint16() {
  const BytesView* p = Next();
  auto v = p ? DecodeUint16(*p) : std::nullopt;
  if (!v) ok_ = false;
  return v.value_or(0);
}

int32_t PartReader::ReadInt32() {
  const BytesView* p = Next();
  auto v = p ? DecodeInt32(*p) : std::nullopt;
  if (!v) ok_ = false;
  return v.value_or(0);
}

uint64_t PartReader::ReadUint64() {
  const BytesView* p = Next();
  auto v = p ? DecodeUint64(*p) : std::nullopt;
  if (!v) ok_ = false;
  return v.value_or(0);
}

std::vector<Bytes> PartReader::ReadList() {
  const BytesView* p = Next();
  auto count = p ? DecodeBigEndian(*p, 4) : std::nullopt;
  // Checked before reserve(), so a count of 0xffffffff with two parts left fails here instead of
  // requesting memory for it. Next() has moved pos_ at most to the end, so the subtraction can't
  // wrap.
  if (!count || *count > parts_.size() - pos_) {
    ok_ = false;
    return {};
  }
  std::vector<Bytes> list;
  list.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) list.emplace_back(parts_[pos_++]);
  return list;
}

ChainKnowledge PartReader::ReadChainKnowledge() {
  if (!ok_) return ChainKnowledgeFull;
  // An absent part is valid here, so Next(), which would mark the reader malformed, can't be used.
  if (pos_ >= parts_.size()) return ChainKnowledgeFull;
  BytesView p = parts_[pos_++];
  if (p.empty()) {
    ok_ = false;
    return ChainKnowledgeFull;
  }
  return static_cast<ChainKnowledge>(p[0]);
}

Result<void> PartReader::Done() const {
  if (!ok_) return Fail(ErrDeserializerPaniced);
  return Ok();
}

}  // namespace quor::events
