#pragma once

// The portable client: libcurl directly, without the WinHTTP-shaped library. Each request
// has one time-out over the whole exchange, reading of the body included. While QuorUseTLS
// is "true", a request to a pinned host trusts that host's CA and nothing else, and the
// server's certificate must name the host and be valid now; other hosts get the system's
// roots. Proxies come from the environment. Reply bodies are read from the transfer as the
// caller reads them.

#include "quorapp/quorapphttp/client.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace quor::quorapphttp {

// Connections kept for reuse, and the pins applied to them; shared by portable clients.
struct Transport;

class PortableClient final : public NativeClient {
 public:
  PortableClient(int64_t timeout, std::shared_ptr<const Transport> transport)
      : timeout_(timeout), transport_(std::move(transport)) {}

  // Returns once the head of the reply has arrived; the body streams from the transfer,
  // which the body's Close (or its destruction) ends. Cancelling the request also ends
  // reading the body, with the error "request canceled".
  Result<apptypes::HTTPResponse> Do(Request request) override;
  // True: an account's pause cancels a request in flight.
  bool ObservesPause() const override { return true; }

  int64_t timeout() const { return timeout_; }
  const Transport* transport() const { return transport_.get(); }

 private:
  const int64_t timeout_;  // seconds, the whole request
  const std::shared_ptr<const Transport> transport_;
};

// A portable client with the time-out rule of NewHTTPClient (see ClientTimeoutSeconds);
// the parse error for a time-out text that is not a number.
Result<std::unique_ptr<PortableClient>> NewPortableClient(std::string_view timeout);

// The transport for a new portable client. With QuorUseTLS "true": the pinned transport,
// made by the first call under one lock and then shared; pins that do not parse end the
// process ("buildPinnedHosts failed: %s"). Otherwise: the default transport, no pins.
std::shared_ptr<const Transport> getTransport();

}  // namespace quor::quorapphttp
