#pragma once

// What the benchmarks against the loopback messaging server share: a log sink that drops
// every line, and the start of the server with the configuration pointed at it.

#include "quorapp/quorapphttp/pins.h"
#include "quorlib/config/config.h"
#include "quorlib/quorlog/log.h"
#include "testing/loopback/loopback_server.h"
#include "testing/loopback/pki.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quor::benchharness {

// The value of `r`, or throws with `what` and its error: for set-up steps that must work.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
inline void Must(Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().Text());
}

// Server options for plain HTTP.
inline loopback::LoopbackOptions PlainHTTP() {
  loopback::LoopbackOptions o;
  o.tls = false;
  return o;
}

class DiscardSink final : public quorlog::Sink {
 public:
  void Write(std::string_view) override {}
};

// Starts `server` and points the configuration at it, over TLS (pinning the test PKI's
// localhost leaf first) or plain HTTP, then silences the log. Throws when the server
// does not start.
inline void ServeLoopback(loopback::LoopbackServer& server, bool tls) {
  if (tls) {
    const loopback::TestPki& pki = loopback::TestPki::Get();
    quorapphttp::SetPinsTableForTest(
        {{"localhost", pki.LeafPem(loopback::Leaf::kLocalhost), pki.CaPem()}});
  }
  auto port = server.Start();
  if (!port) throw std::runtime_error(port.error().Text());
  config::Set("QuorServHost", "", "localhost");
  config::Set("QuorServPort", "", std::to_string(*port));
  config::Set("QuorUseTLS", "", tls ? "true" : "false");
  config::Set("QuorUsePortableHttp", "", "false");
  quorlog::SetSink(std::make_shared<DiscardSink>());
}

}  // namespace quor::benchharness
