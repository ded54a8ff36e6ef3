#pragma once

// EventPartAccount: one account. Its parent is the server event; it has no author and no
// predecessor and is finalized without a Backend (timed and hashed, not signed).

#include "quorlib/events/event.h"
#include "quorlib/events/part.h"

#include <string>

namespace quor::events {

class EventPartAccount final : public EventPartMain {
 public:
  // The size a ClientToken must have.
  static constexpr size_t kClientTokenSize = 32;

  std::string Username;
  Bytes ClientToken;  // exactly 32 bytes
  struct AuxiliaryFields {
    // The level-2 secret sealed under the password-derived level-1 secret.
    Bytes EncryptedLevel2SecretKey;
    // The password-derived authentication public key.
    Bytes AuthPubKey;
  } Auxiliary;

  // Username.
  const std::string& Identify() const { return Username; }

  std::vector<Bytes> auxiliaryAsByteArrays() const override;
  // Needs at least 2 parts; further ones are ignored.
  Result<void> deserializeAuxiliary(std::span<const BytesView> parts) override;
  std::string_view eventType() const override;
  std::vector<Bytes> partsAsByteArrays() const override;
  // No PrevHash; a known server as parent ("Server not found: %X" only when the lookup
  // answers ErrNoRows; another lookup failure is passed on wrapped); no AuthorHash; a valid
  // Username; a 32-byte ClientToken. The auxiliary parts are not verified.
  Result<void> verify(const Event& event) const override;
};

// Username, ClientToken.
Result<std::shared_ptr<EventPartMain>> newEventPartAccount(std::span<const BytesView> parts);

// The user-name rule: not empty ("Username should be at least one character"), valid UTF-8
// ("Username should be valid utf8"), 3 to 60 code points ("Username should be between 3 and
// 60 characters"), no Unicode White_Space ("Username should not contain whitespace").
Result<void> VerifyUsername(std::string_view username);

}  // namespace quor::events
