/*
 * Lets two devices exchange public keys and an account payload through a relay that stores values
 * under hashed keys. prepareForD2DRendezvous makes the id and key pair that the other calls read;
 * postPk seals and uploads the own key, and getPk polls a slot and opens the peer's. Both sides
 * derive the relay key and the sealing key from the same id, so a different id finds another slot
 * or fails to open the value. MarshalPayload and UnmarshalPayload convert the payload to and from
 * JSON and must agree on the member names.
 */
#include "quorapp/app/accounts/d2d.h"

#include "quorapp/quorapphttp/direct.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/secretbox/secretbox.h"
#include "quorlib/util/hex.h"
#include "quorlib/util/idtext.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>

namespace quor::quorapp::d2d {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollEvery = 3s;
constexpr auto kWaitAtMost = 300s;
constexpr size_t kLevel2Size = 32;

// The secretbox key of the sealed public keys: the id followed by zero bytes.
util::SecretBytes SealKey(BytesView id) {
  util::SecretBytes key(crypto_secretbox_KEYBYTES);
  // The smaller size bounds the copy in case an id is longer than the key; a 20-byte id fills
  // bytes 0 to 19 of the 32.
  std::copy_n(id.begin(), std::min(id.size(), key.size()), key.data());
  return key;
}

// Wipes a text that held a secret.
void Wipe(std::string& s) {
  // sodium_memzero is not optimised away, as a plain memset before the clear could be. It must
  // come first, since clear only resets the length.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::shared_ptr<Rendezvous>> prepareForD2DRendezvous(BytesView id) {
  if (id.size() != kRendezvousIDSize) return Fail("Wrong rendezvous ID length");
  Result<keypair::KeyPair> made = keypair::New();
  if (!made) {
    quorlog::Logf("Error: signkeypair.New failed: %s", made.error().c_str());
    return Fail(made.error());
  }
  return std::make_shared<Rendezvous>(Bytes(id), std::move(*made));
}

std::string getHashedRendezvousID(BytesView id, std::string_view slot) {
  // For the slot "new" the hashed text has 3 + 40 = 43 characters, and the result is 64 hex
  // digits.
  const std::string text = std::string(slot) + util::HexLower(id);
  const hasher::Sha256Digest digest = hasher::Sha256(text);
  return util::HexLower(BytesView(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> sealedEncodedPk(const Rendezvous& r) {
  QUOR_TRY_ASSIGN(Bytes sealed, secretbox::EasySeal(r.dhKeyPair.Pk(), SealKey(r.id).view()));
  // Secretbox adds a 24-byte nonce and a 16-byte tag to the 32-byte key: 72 bytes, which base64
  // turns into 72 / 3 * 4 = 96 characters.
  return util::Base64Std(sealed);
}

Result<Bytes> unsealDecodePk(BytesView id, std::string_view value) {
  Result<Bytes> sealed = util::FromBase64Std(value);
  // The same text as for a failed open, so a caller cannot tell bad base64 from a wrong id.
  if (!sealed) return Fail("Error: EasyOpen failed");
  std::optional<Bytes> pk = secretbox::EasyOpen(*sealed, SealKey(id).view());
  if (!pk || pk->size() != crypto_box_PUBLICKEYBYTES) return Fail("Error: EasyOpen failed");
  return std::move(*pk);
}

Result<void> postPk(const Rendezvous& r, std::string_view slot) {
  QUOR_TRY_ASSIGN(std::string sealed, sealedEncodedPk(r));
  return quorapphttp::PostRendezvous(getHashedRendezvousID(r.id, slot), sealed);
}

Result<std::string> waitForGetContents(const Rendezvous& r, std::string_view slot, Clock& clock,
                                       std::stop_token halt) {
  // Made once outside the loop, so the time spent in relay requests counts towards the limit too;
  // the poll timer below is made anew each round.
  Timer deadline = clock.After(kWaitAtMost);
  const std::string key = getHashedRendezvousID(r.id, slot);
  const std::stop_token cancel = r.cancelChan->Token();
  for (;;) {
    QUOR_TRY_ASSIGN(std::string value, quorapphttp::GetRendezvous(key));
    // Checked before the signals, so a value already at the relay is returned even if halt or
    // cancel has fired.
    if (!value.empty()) return value;
    quorlog::Logf("Trying to poll rendezvous again in 3 seconds...");
    Timer next = clock.After(kPollEvery);
    // The result is an index into this list, so the order must match the comparisons below. Index
    // 3, the poll timer, falls through to the next read.
    std::optional<size_t> woke = WaitAny({halt, cancel, deadline.Token(), next.Token()});
    if (woke == 0u) {
      quorlog::Logf("Halting rendezvous");
      return std::string();
    }
    if (woke == 1u) {
      quorlog::Logf("Cancelling rendezvous");
      return Fail("Cancelled");
    }
    if (woke == 2u) {
      quorlog::Logf("Timeout while getting rendezvous %s", key.c_str());
      return Failf("Timeout while getting rendezvous %s", key.c_str());
    }
  }
}

Result<Bytes> getPk(const Rendezvous& r, std::string_view slot, Clock& clock,
                    std::stop_token halt) {
  // A halted wait returns an empty value as a success. It cannot open to a 32-byte key, so getPk
  // then reports "Error: EasyOpen failed".
  QUOR_TRY_ASSIGN(std::string value, waitForGetContents(r, slot, clock, std::move(halt)));
  return unsealDecodePk(r.id, value);
}

util::SecretBytes MarshalPayload(const D2DPayload& p) {
  auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
  // Base64 has no character that JSON must escape, so plain quotes are enough here, while the free
  // texts go through dump.
  auto b64 = [](BytesView b) { return "\"" + util::Base64Std(b) + "\""; };
  // Kept in a named string so that Wipe can reach it after the JSON is built.
  std::string level2 = b64(p.Level2Secret.view());
  std::string json = "{\"accound_id\":" + b64(p.AccountHashID) +
                     ",\"accound_hint\":" + b64(p.AccountHint) +
                     ",\"server_id\":" + b64(p.ServerHashID) +
                     ",\"username\":" + text(p.Username) +
                     ",\"server_uri\":" + text(p.ServerURI) + ",\"level2\":" + level2 +
                     ",\"established_device_id\":" + b64(p.EstablishedDeviceHint) +
                     ",\"established_device_hash_id\":" + b64(p.EstablishedDeviceHashID) +
                     ",\"established_device_auth_pub_key\":" + b64(p.EstablishedDeviceAuthPubKey) +
                     ",\"established_device_enc_sec_key\":" +
                     b64(p.EstablishedDeviceEncryptedSecretKey) + "}";
  util::SecretBytes out{BytesView(json)};
  Wipe(level2);
  Wipe(json);
  return out;
}

Result<D2DPayload> UnmarshalPayload(BytesView json) {
  // With exceptions turned off a syntax error gives a discarded value, which the next line turns
  // into an error.
  nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("rendezvous payload: not a JSON object");
  D2DPayload p;
  std::optional<Error> bad;
  // The helpers keep the first problem and do not stop the parse, so control reaches the wiping
  // below before bad is returned.
  auto bytes = [&](const char* name, Bytes& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
      if (!bad) bad = Error::New(Sprintf("rendezvous payload: %s missing", name));
      return;
    }
    Result<Bytes> decoded = util::FromBase64Std(it->get_ref<const std::string&>());
    if (!decoded) {
      if (!bad) bad = Error::New(Sprintf("rendezvous payload: %s is not base64", name));
      return;
    }
    out = std::move(*decoded);
  };
  auto text = [&](const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
      if (!bad) bad = Error::New(Sprintf("rendezvous payload: %s missing", name));
      return;
    }
    out = it->get<std::string>();
  };
  bytes("accound_id", p.AccountHashID);
  bytes("accound_hint", p.AccountHint);
  bytes("server_id", p.ServerHashID);
  text("username", p.Username);
  text("server_uri", p.ServerURI);
  Bytes level2;
  bytes("level2", level2);
  bytes("established_device_id", p.EstablishedDeviceHint);
  bytes("established_device_hash_id", p.EstablishedDeviceHashID);
  bytes("established_device_auth_pub_key", p.EstablishedDeviceAuthPubKey);
  bytes("established_device_enc_sec_key", p.EstablishedDeviceEncryptedSecretKey);
  if (auto it = j.find("level2"); it != j.end() && it->is_string()) {
    // The parsed tree holds its own base64 text of the secret, separate from the decoded bytes,
    // and is cleared through a reference into the tree.
    Wipe(it->get_ref<std::string&>());
  }
  p.Level2Secret = util::SecretBytes(level2);
  // The size is taken before Zero, so the length check does not depend on what Zero leaves behind.
  const size_t level2_size = level2.size();
  util::Zero(level2);
  if (bad) return Fail(*bad);
  if (level2_size != kLevel2Size) {
    return Failf("rendezvous payload: level-2 secret of %d bytes, expected 32",
                 static_cast<int>(level2_size));
  }
  return p;
}

}  // namespace quor::quorapp::d2d
