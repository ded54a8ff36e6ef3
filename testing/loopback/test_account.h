#pragma once

// A test account for the loopback server's tests: a real client store (ClientBackend) with
// a seeded account, its device key, a bare HTTP client and the few steps a device takes
// against the server (log in, send events with their hints, keep what the server confirms,
// poll and acknowledge). It drives the server the way the client does; it is not the
// client. Tests only.

#include "quorapp/client_backend/client_backend.h"
#include "quorlib/events/bucket.h"
#include "quorlib/events/container/container.h"
#include "quorlib/sign/authdevsig/authdevsig.h"
#include "quorlib/signkeypair/signkeypair.h"
#include "testing/dbutil/test_support.h"
#include "testing/loopback/curl_client.h"
#include "testing/loopback/loopback_server.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quor::loopback {

// A temporary directory set as the stores' QuorLocalDatabaseDir, with the repository's
// schema files, for the life of the object.
class StoreDirs {
 public:
  StoreDirs();

 private:
  dbutil::testing::TempDir dir_;
};

class TestAccount {
 public:
  // A new account `name` (password "correct horse") seeded into `server` through a fresh
  // store in QuorLocalDatabaseDir, which then holds the four events as the server stored
  // them. `http` reaches the server.
  static Result<std::unique_ptr<TestAccount>> Create(LoopbackServer& server, CurlOptions http,
                                                     std::string name);
  // An account made by other means (its seeded events, device key pair and store, which
  // already holds them), driven over a bare client of its own.
  static std::unique_ptr<TestAccount> ForStore(
      CurlOptions http, std::string name, SeededAccount seeded, signkeypair::SignKeyPair device_key,
      std::shared_ptr<client_backend::ClientBackend> store);
  ~TestAccount();

  const std::string& name() const { return name_; }
  client_backend::ClientBackend& store() { return *store_; }
  const SeededAccount& seeded() const { return seeded_; }
  const Bytes& AccountHash() const { return seeded_.Account().Footer.Hash; }
  const Bytes& KeyRingHash() const { return seeded_.KeyRing().Footer.Hash; }
  const Bytes& DeviceHash() const { return seeded_.Device().Footer.Hash; }
  CurlClient& http() { return *http_; }

  // ---- session ----

  // start-new-session, then authenticate-device with Proof. Keeps the token.
  Result<void> LogIn();
  const Bytes& token() const { return token_; }
  // {"Session-Token", standard base64 of the token}.
  HeaderList SessionHeader() const;
  // Account-Identifier, Device-Identifier and Build-Identifier of this device.
  HeaderList AuthHeaders() const;
  // The device's proof for `token`: a fresh AuthToken, signed with authdevsig::Sign.
  authdevsig::AuthenticateDeviceData Proof(BytesView token) const;
  const signkeypair::SignKeyPair& device_key() const { return device_key_; }

  // ---- sending events ----

  // A container of `bucket` with the server hints the store gathers for it.
  Result<container::Container> Pack(const events::EventBucket& bucket);
  // Org-Identifier for `org` and Channel-Identifier for `channel` (each when not empty),
  // with the hints the store holds.
  Result<HeaderList> Ids(BytesView org, BytesView channel);
  // POSTs `bucket` packed to the account action `action` with the session and the ids.
  Result<CurlReply> Post(std::string_view action, const events::EventBucket& bucket,
                         BytesView org = {}, BytesView channel = {});
  // Copies the server hints and times of a 200 reply (a bucket, or one event) into
  // `bucket`, in order, and stores it.
  Result<void> Keep(events::EventBucket& bucket, const CurlReply& reply);
  // Post, then Keep; a reply other than 200 fails with "<status>: <Error-Message>".
  Result<void> Send(std::string_view action, events::EventBucket& bucket, BytesView org = {},
                    BytesView channel = {});
  // Stores `other`'s account and key ring events, as a peer lookup would.
  Result<void> Learn(const TestAccount& other);
  // The same for an account seeded by other means (an application object's account).
  Result<void> Learn(const SeededAccount& other);

  // ---- building events with the construction functions ----

  // A new organisation and the own member event "o".
  Result<events::EventBucket> OrgEvents(std::string_view name);
  // A member event giving `member` the state `state` in `org`, after the stored chain end.
  Result<events::Event> OrgMember(BytesView org, const TestAccount& member, char state);
  Result<events::Event> OrgMember(BytesView org, const SeededAccount& member, char state);
  // The events of a new channel of `org` with `members` (known to the store) as admins.
  Result<events::EventBucket> ChannelEvents(BytesView org, std::span<TestAccount* const> members);
  // The same with accounts seeded by other means (an application object's account).
  Result<events::EventBucket> ChannelEventsWith(BytesView org,
                                                std::span<const SeededAccount* const> members);
  // A text message in `channel` after the stored chain end (or after `prev` when given).
  Result<events::Event> TextMessage(BytesView channel, std::string_view text,
                                    std::optional<Bytes> prev = std::nullopt);
  // The same on any client store, authored by its key ring `key_ring`.
  static Result<events::Event> TextMessageOn(client_backend::ClientBackend& store,
                                             BytesView key_ring, BytesView channel,
                                             std::string_view text,
                                             std::optional<Bytes> prev = std::nullopt);

  // ---- long poll ----

  // GET poll-notification with the current Delta.
  CurlReply Poll();
  // Reads a poll reply's container, stores it (the store verifies every event), takes its
  // Delta and returns its events. An empty body gives no events.
  Result<events::EventBucket> TakePoll(const CurlReply& reply);
  // POST notify-ack with `ack_token`.
  CurlReply Ack(std::string_view ack_token);
  std::string delta;  // the Delta of the last poll reply taken

 private:
  TestAccount(std::string name, signkeypair::SignKeyPair device_key, CurlOptions http);

  std::string name_;
  signkeypair::SignKeyPair device_key_;
  std::unique_ptr<CurlClient> http_;
  std::shared_ptr<client_backend::ClientBackend> store_;
  SeededAccount seeded_;
  Bytes token_;
};

}  // namespace quor::loopback
