#pragma once

// The certificates of the loopback messaging server: a test certificate authority, leaves
// of it for "localhost", and the wrong certificates a client must refuse.
//
// Made once per test process, on first use, with OpenSSL's X509 API, so that pins set
// before a client's first use keep matching every server the process starts. Every
// "localhost" leaf names DNS:localhost and IP:127.0.0.1.

#include <string>
#include <string_view>

#include "quorlib/util/secret.h"

namespace quor::loopback {

// The certificates a server can present.
enum class Leaf {
  kLocalhost,              // the test CA's "localhost" leaf
  kLocalhostSecondSerial,  // the same leaf (key, names, validity) with another serial
  kOtherCa,                // a "localhost" leaf of a second CA
  kOtherName,              // a test CA leaf for kOtherHostName only
  kExpired,                // a test CA "localhost" leaf whose validity ended yesterday
};

class TestPki {
 public:
  // The host name of Leaf::kOtherName.
  static constexpr std::string_view kOtherHostName = "other.example";

  // The process's certificates, made on the first call (which ends the process if OpenSSL
  // fails). Safe from any thread; the object lives until the process ends.
  static const TestPki& Get();

  // PEM of the test CA's certificate, the one root clients trust.
  const std::string& CaPem() const { return ca_pem_; }
  // PEM of the second CA's certificate.
  const std::string& OtherCaPem() const { return other_ca_pem_; }
  // PEM of a leaf certificate.
  const std::string& LeafPem(Leaf leaf) const;
  // PEM of the leaf's private key. Test material, but kept in wiping memory all the same.
  const util::SecretBytes& LeafKeyPem(Leaf leaf) const;

  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

 private:
  TestPki();

  struct LeafPems {
    std::string cert;
    util::SecretBytes key;
  };
  const LeafPems& Find(Leaf leaf) const;

  std::string ca_pem_;
  std::string other_ca_pem_;
  LeafPems localhost_, second_serial_, other_ca_, other_name_, expired_;
};

}  // namespace quor::loopback
