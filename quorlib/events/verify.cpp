// Finalizing (timing, signing, hashing) a locally built event and verifying a received one.

#include "quorlib/events/backend.h"
#include "quorlib/events/debug.h"
#include "quorlib/events/event.h"
#include "quorlib/events/kind_names.h"
#include "quorlib/events/wire_form.h"
#include "quorlib/hasher/sha.h"
#include "quorlib/quorlog/log.h"
#include "quorlib/quortime/quortime.h"
#include "quorlib/util/canonical.h"
#include "quorlib/util/idtext.h"

#include <sodium.h>

#include <optional>

namespace quor::events {
namespace {

// The largest accepted difference between client and server creation time: five minutes.
constexpr uint64_t kCreationTimeWindowMs = 300000;

// Debug form of the parts: the bytes 01 and ff as two parts give "[01 ff]".
std::string HexParts(const std::vector<Bytes>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += util::HexLower(parts[i]);
  }
  return out + "]";
}

bool IsKind(const Event& ev, std::string_view kind) { return ev.EventType() == kind; }

}  // namespace

Result<void> Event::Finalize(Backend* backend) {
  quorlog::StdoutTagLogger log("events");
  // A non-zero client time marks an event that was finalized before. Critical ends the process, so
  // the lines below run only for a fresh event.
  if (Header.ClientCreationTime != 0) log.Critical("cannot finalize twice");
  // A null argument keeps a backend bound earlier, so the event is then still signed by that one.
  if (backend != nullptr) backend_ = backend;
  if (IsKind(*this, kinds::EventPartServer)) log.Critical("Don't finalize Server-Events!");
  // The order matters: the time is part of what is signed, the backend then fills in author and
  // signature, and the hash comes last because it covers the signature. A later change to any of
  // these makes VerifyHash fail.
  Header.ClientCreationTime = static_cast<uint64_t>(quortime::CurrentMillisecondsSinceUnix());
  if (backend_ != nullptr) QUOR_TRY(backend_->FinalizeEvent(*this));
  Footer.Hash = hash();
  return Ok();
}

namespace {

// The event hash as a digest, for hash() and VerifyHash.
hasher::Sha256Digest HashDigest(const Event& event) {
  // The signature is hashed after the signed parts, so a changed signature also changes the
  // event's hash.
  hasher::Sha256Digest h = hasher::Sha256(JoinSignedPartsAnd(event, event.Footer.Signature));
  if (DebugVerifyEnabled()) {
    std::vector<Bytes> parts = event.PartsAsByteArrays();
    parts.push_back(event.Footer.Signature);
    DebugVerifyf("Hashing %s %s == %s", Bytes(event.EventType()).c_str(),
                 HexParts(parts).c_str(), util::HexLower(AsBytes(h)).c_str());
  }
  return h;
}

}  // namespace

Bytes Event::hash() const { return Bytes(AsBytes(HashDigest(*this))); }

bool Event::IsSigned() const {
  std::string_view kind = EventType();
  if (kind == kinds::EventPartServer || kind == kinds::EventPartAccount ||
      kind == kinds::EventPartAccountKeyRing) {
    return false;
  }
  // Only a message may go unsigned for lack of an author. Other kinds count as signed even with an
  // empty AuthorHash, and VerifySignature then tries to look that author up.
  return !(kind == kinds::EventPartMessage && Header.AuthorHash.empty());
}

Result<void> Event::VerifyHash() const {
  const hasher::Sha256Digest computed = HashDigest(*this);
  // The sizes are compared first because sodium_memcmp reads the given number of bytes from both
  // buffers; a shorter or empty stored hash would be read past its end.
  if (computed.size() == Footer.Hash.size() &&
      sodium_memcmp(computed.data(), Footer.Hash.data(), computed.size()) == 0) {
    return Ok();
  }
  return Failf("hash mismatch %s %s != %s", Bytes(EventType()).c_str(),
               util::HexLower(AsBytes(computed)).c_str(), util::HexLower(Footer.Hash).c_str());
}

Result<void> Event::VerifySignature() const {
  if (!IsSigned()) return Ok();
  QUOR_TRY_ASSIGN(auto ring, backend().FindAccountKeyRingByHash(Header.AuthorHash));
  DebugVerifyf("Verifying signature %s\n", Bytes(EventType()).c_str());
  return ring->VerifySignature(PartsAsByteArrays(), Footer.Signature);
}

Result<void> Event::VerifyWithoutHashAndSignature() const {
  std::string_view kind = EventType();
  // These three kinds skip the time window, so a server time of 0 or one that is days away does
  // not fail them here.
  if (kind != kinds::EventPartDevice && kind != kinds::EventPartChannelHWM &&
      kind != kinds::EventPartProfile) {
    auto window = verifyCreationTimes();
    if (!window) {
      return Fail(window.error().WithText(Sprintf("verifyCreationTimes(%s) failed: %s",
                                                  Bytes(kind).c_str(), window.error().c_str())));
    }
  }
  // An event whose part stands for itself is verified as it is, without the copy that
  // unwrapping makes.
  QUOR_TRY_ASSIGN_WRAP(std::optional<Event> unwrapped, "Decapsulate", DecapsulateIfWrapped());
  // The part's rules get the unwrapped event and so read its header, while the time window above
  // was checked on the outer one. The optional lives until the end of the method, which keeps the
  // reference valid.
  const Event& verified = unwrapped ? *unwrapped : *this;
  auto verdict = verified.MainPart->verify(verified);
  if (!verdict) {
    DebugVerifyf("verify(%s) failed: %s\n", Bytes(verified.EventType()).c_str(),
                 verdict.error().c_str());
  }
  return verdict;
}

Result<void> Event::Verify() const {
  // The hash needs no backend and covers unsigned kinds too. For those VerifySignature passes at
  // once, which leaves this as the one check of their bytes before the rules.
  QUOR_TRY(VerifyHash());
  auto sig = VerifySignature();
  if (!sig) {
    return Fail(sig.error().WithText(Sprintf("verifySignature(%s) failed: %s",
                                             Bytes(EventType()).c_str(), sig.error().c_str())));
  }
  return VerifyWithoutHashAndSignature();
}

Result<void> Event::verifyPrevEmpty() const {
  if (Header.PrevHash.empty()) return Ok();
  return Failf("PrevHash should be empty in %s events", Bytes(EventType()).c_str());
}

Result<void> Event::verifyCreationTimes() const {
  const uint64_t server = Header.Auxiliary.ServerCreationTime;
  const uint64_t client = Header.ClientCreationTime;
  const auto s = static_cast<unsigned long long>(server);
  const auto c = static_cast<unsigned long long>(client);
  // Comparing before subtracting keeps the unsigned difference from wrapping around. A difference
  // of 300000 passes and 300001 fails; a server time of 0 against a current client time ends in
  // the second branch.
  if (client < server && server - client > kCreationTimeWindowMs) {
    return Failf("ServerCreationTime too late server:%llu client:%llu", s, c);
  }
  if (client > server && client - server > kCreationTimeWindowMs) {
    return Failf("ClientCreationTime too late server:%llu client:%llu", s, c);
  }
  return Ok();
}

}  // namespace quor::events
