#pragma once

// SessionServerTest: a loopback server, a seeded account "alice" with the keys its device
// proof needs, a manual clock and a halt signal: what the tests of the session manager and
// the transporter share. Tests only.

#include <gtest/gtest.h>

#include <memory>

#include "testing/http_client_testing.h"
#include "quorapp/quorapphttp/transport/authentication_factory.h"
#include "quorlib/chan/clock.h"
#include "quorlib/chan/signal.h"
#include "quorlib/symmetric/symmetric.h"
#include "testing/loopback/loopback_fixture.h"
#include "testing/loopback/test_account.h"

namespace quor::loopback {

class SessionServerTest : public LoopbackServerTest {
 protected:
  void SetUp() override {
    LoopbackServerTest::SetUp();
    quorapphttp::UseClient(quorapphttp::ClientKind::kNative);
    auto alice = TestAccount::Create(server(), ClientOptions(), "alice");
    ASSERT_TRUE(alice) << alice.error().Text();
    alice_ = std::move(*alice);
    auto level2 = symmetric::NewFromRandom();
    ASSERT_TRUE(level2);
    auto exported = alice_->device_key().Export(*level2);
    ASSERT_TRUE(exported);
    level2_ = level2->Marshall();
    exported_ = *exported;
  }
  void TearDown() override {
    halt_.Close();
    LoopbackServerTest::TearDown();
  }

  // The device proof factory of alice's device; `damaged` flips a byte of the sealed
  // signing secret, so that it no longer opens.
  transport::AuthenticationFactory Factory(bool damaged = false) {
    Bytes sealed = exported_.EncryptedSecretKey;
    if (damaged) sealed[sealed.size() / 2] ^= 0x40;
    const SeededAccount& s = alice_->seeded();
    return transport::CreateAuthenticationFactory(
        s.Account().Header.Auxiliary.ServerHint, alice_->name(), symmetric::NewFromBytes(level2_.view()),
        s.Device().Header.Auxiliary.ServerHint, exported_.PublicKey, sealed, alice_->AccountHash(),
        alice_->DeviceHash());
  }

  // Requests of the server's log whose target begins with "/quor/api/1.0/<path>".
  size_t Count(std::string_view path) {
    std::string prefix = "/quor/api/1.0/" + std::string(path);
    size_t n = 0;
    for (const LoggedRequest& r : server().Log()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }

  StoreDirs dirs_;
  Signal halt_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<TestAccount> alice_;
  util::SecretBytes level2_;
  signkeypair::SignKeyPairExport exported_;
};

}  // namespace quor::loopback
