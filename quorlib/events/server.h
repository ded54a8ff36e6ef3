#pragma once

// EventPartServer: a messaging server. The only server event in use is the built-in one,
// which heads every account of that server and is never finalized or signed.

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <cstdint>
#include <string>

namespace quor::events {

class EventPartServer final : public EventPartMain {
 public:
  std::string Name;
  std::string Hostname;
  uint16_t Port = 0;
  std::string ApiRoot;
  Bytes SigPublicKey;

  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // PrevHash, ParentHash and AuthorHash must be empty.
  Result<void> verify(const Event& event) const override;
};

// Name, Hostname, Port (first 2 bytes), ApiRoot, SigPublicKey; no auxiliary parts.
Result<std::shared_ptr<EventPartMain>> newEventPartServer(std::span<const BytesView> parts);

// The built-in server event of `host`: Name ServiceDomain, Port 42, ApiRoot "quor/api/",
// SigPublicKey 32 zero bytes, an empty header and signature, Hash set; no Backend. The same
// host always gives the same hash.
Event ConstructServerEvent(std::string_view host);

}  // namespace quor::events
