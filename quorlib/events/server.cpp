/*
 * Writes, reads and checks the server kind of event, and builds the built-in one for a host. Parts
 * are known by position alone, so partsAsByteArrays and newEventPartServer must keep the same
 * field order.
 */
#include "quorlib/events/server.h"

#include "quorlib/events/kind_names.h"
#include "quorlib/types/constants.h"

namespace quor::events {

std::string_view EventPartServer::eventType() const { return kinds::EventPartServer; }

std::vector<Bytes> EventPartServer::partsAsByteArrays() const {
  return {Name, Hostname, EncodeUint16(Port), ApiRoot, SigPublicKey};
}

Result<void> EventPartServer::verify(const Event& event) const {
  // The checks run in this order, so the first non-empty link decides the error.
  if (!event.Header.PrevHash.empty()) return Fail("PrevHash should be empty");
  if (!event.Header.ParentHash.empty()) return Fail("ParentHash should be empty");
  if (!event.Header.AuthorHash.empty()) return Fail("AuthorHash should be empty");
  return Ok();
}

Result<std::shared_ptr<EventPartMain>> newEventPartServer(std::span<const BytesView> parts) {
  return ParseMainPart<EventPartServer>(parts, [](EventPartServer& p, PartReader& r) {
    p.Name = r.ReadText();
    p.Hostname = r.ReadText();
    p.Port = r.ReadUint16();
    p.ApiRoot = r.ReadText();
    p.SigPublicKey = r.ReadBytes();
  });
}

Event ConstructServerEvent(std::string_view host) {
  auto part = std::make_shared<EventPartServer>();
  part->Name = std::string(types::ServiceDomain);
  part->Hostname = std::string(host);
  part->Port = 42;
  part->ApiRoot = "quor/api/";
  part->SigPublicKey = Bytes(32, '\0');
  Event ev(std::move(part));
  // This comes last because the hash covers the fields set above; changing one afterwards would
  // leave a stale Hash.
  ev.Footer.Hash = ev.hash();
  return ev;
}

}  // namespace quor::events
