#pragma once

// What the client tests against the loopback server share: the pins of a test program and
// the choice of client. Tests only.

#include "quorapp/quorapphttp/pins.h"
#include "quorlib/config/config.h"
#include "testing/loopback/pki.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quor::quorapphttp {

// Pins each host to a leaf of the test PKI (with the test CA) before the first test of the
// program, so before any client is made. Register one with AddGlobalTestEnvironment.
class TestPinsEnvironment : public ::testing::Environment {
 public:
  explicit TestPinsEnvironment(std::vector<std::pair<std::string, loopback::Leaf>> pins)
      : pins_(std::move(pins)) {}
  void SetUp() override {
    const loopback::TestPki& pki = loopback::TestPki::Get();
    std::vector<PinnedHostEntry> table;
    for (const auto& [host, leaf] : pins_) table.push_back({host, pki.LeafPem(leaf), pki.CaPem()});
    SetPinsTableForTest(std::move(table));
  }

 private:
  std::vector<std::pair<std::string, loopback::Leaf>> pins_;
};

enum class ClientKind { kNative, kPortable };

inline const char* Name(ClientKind kind) {
  return kind == ClientKind::kNative ? "native" : "portable";
}

// Makes NewHTTPClient return clients of `kind`.
inline void UseClient(ClientKind kind) {
  config::Set("QuorUsePortableHttp", "", kind == ClientKind::kPortable ? "true" : "false");
}

}  // namespace quor::quorapphttp
