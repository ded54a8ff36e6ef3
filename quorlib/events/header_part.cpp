/*
 * Turns an EventHeader into parts and back, with the signed fields as main parts and the server's
 * two fields as auxiliary parts. Each half has its own writer and reader, and the two must keep
 * the same field order because parts carry no names. Verification fails for every event.
 */
#include "quorlib/events/header_part.h"

#include "quorlib/events/kind_names.h"

namespace quor::events {

std::vector<Bytes> EventHeaderPart::auxiliaryAsByteArrays() const {
  return {Header.Auxiliary.ServerHint, EncodeUint64(Header.Auxiliary.ServerCreationTime)};
}

Result<void> EventHeaderPart::deserializeAuxiliary(std::span<const BytesView> parts) {
  PartReader r(parts);
  Header.Auxiliary.ServerHint = r.ReadBytes();
  Header.Auxiliary.ServerCreationTime = r.ReadUint64();
  // On failure the two fields have already been overwritten, a missing or short time with 0, so
  // the result must be checked before they are used.
  return r.Done();
}

std::string_view EventHeaderPart::eventType() const { return kinds::EventHeader; }

std::vector<Bytes> EventHeaderPart::partsAsByteArrays() const {
  return {Header.PrevHash, Header.ParentHash, EncodeUint64(Header.ClientCreationTime),
          Header.AuthorHash};
}

Result<void> EventHeaderPart::verify(const Event&) const {
  return Fail("verify() not implemented for EventHeader");
}

Result<std::shared_ptr<EventPartMain>> newEventHeader(std::span<const BytesView> parts) {
  return ParseMainPart<EventHeaderPart>(parts, [](EventHeaderPart& p, PartReader& r) {
    p.Header.PrevHash = r.ReadBytes();
    p.Header.ParentHash = r.ReadBytes();
    p.Header.ClientCreationTime = r.ReadUint64();
    p.Header.AuthorHash = r.ReadBytes();
  });
}

}  // namespace quor::events
