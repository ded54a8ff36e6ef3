#pragma once

// The byte encoding of each field type inside the parts of an event (main, auxiliary and
// header parts alike), and a cursor that reads fields back from a parts list.
//
//   bytes, text     the bytes themselves (text as UTF-8, no terminator)
//   uint16          2 bytes big-endian (MessageCategory, a port)
//   int32           4 bytes big-endian, two's complement
//   uint64          8 bytes big-endian (times)
//   list of bytes   one part with the element count (4 bytes big-endian), then one part each
//   ChainKnowledge  left out when ChainKnowledgeFull (2), else one part of one byte
//
// Reading a fixed-width field takes the first 2, 4 or 8 bytes of its part and ignores the
// rest; a shorter part is malformed.

#include "quorlib/events/categories.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quor::events {

// The error of every structural fault found while reading an event: "Deserializer paniced".
// One shared value, compared by identity.
extern const Error ErrDeserializerPaniced;

Bytes EncodeUint16(uint16_t v);
Bytes EncodeInt32(int32_t v);
Bytes EncodeUint64(uint64_t v);
// Decoders of the first bytes of `part`; nullopt when the part is too short.
std::optional<uint16_t> DecodeUint16(BytesView part);
std::optional<int32_t> DecodeInt32(BytesView part);
std::optional<uint64_t> DecodeUint64(BytesView part);

// Appends the count part and the element parts of `list`.
void AppendList(std::vector<Bytes>& parts, const std::vector<Bytes>& list);
// Appends the one-byte part of `ck`, or nothing for ChainKnowledgeFull.
void AppendChainKnowledge(std::vector<Bytes>& parts, ChainKnowledge ck);

// Reads fields in order from a parts list. A read past the end or of a part too short for
// its type marks the reader malformed and returns an empty or zero value; later reads do
// the same. Check Done() (or ok()) once after the last field. Fields are copied out, so the
// parts need only live as long as the reader.
class PartReader {
 public:
  explicit PartReader(std::span<const BytesView> parts) : parts_(parts) {}

  Bytes ReadBytes();
  std::string ReadText() { return ReadBytes(); }
  uint16_t ReadUint16();
  int32_t ReadInt32();
  uint64_t ReadUint64();
  // A count part and at most as many element parts as follow it; a larger count is malformed.
  std::vector<Bytes> ReadList();
  // ChainKnowledgeFull when no part is left; otherwise the first byte of the next part (an
  // empty part is malformed).
  ChainKnowledge ReadChainKnowledge();

  bool ok() const { return ok_; }
  // Parts not read yet.
  size_t Remaining() const { return ok_ ? parts_.size() - pos_ : 0; }
  // Ok, or ErrDeserializerPaniced when any read failed. Parts left over are not an error.
  Result<void> Done() const;

 private:
  const BytesView* Next();

  std::span<const BytesView> parts_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quor::events
