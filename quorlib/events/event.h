#pragma once

// The event record: a main part of one of the kinds, a header that chains it to its parent
// and its predecessor, and a footer with its signature and hash.
//
// An Event is a value. Copies share the main part (which is immutable once placed) and copy
// the small header and footer, so handing events around is cheap. One task builds,
// finalizes or parses an event and hands it on; an Event itself has no lock.

#include "quorlib/events/part.h"
#include "quorlib/quorerr/error.h"
#include "quorlib/util/bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quor::events {

class Backend;
class Account;

// Not signed, not hashed: set by the server when it stores the event.
struct EventHeaderAuxiliary {
  Bytes ServerHint;                 // short id the server assigned
  uint64_t ServerCreationTime = 0;  // ms since the epoch; 0 before the server stored it

  friend bool operator==(const EventHeaderAuxiliary&, const EventHeaderAuxiliary&) = default;
};

struct EventHeader {
  Bytes PrevHash;                   // the event this one follows in its chain; empty when none
  Bytes ParentHash;                 // the record this event belongs to
  uint64_t ClientCreationTime = 0;  // ms since the epoch, set when finalized; 0 = not yet
  Bytes AuthorHash;  // the author's account key ring; empty for kinds without author
  EventHeaderAuxiliary Auxiliary;

  friend bool operator==(const EventHeader&, const EventHeader&) = default;
};

struct EventFooter {
  Bytes Signature;  // detached signature; empty for unsigned events
  Bytes Hash;  // the 32-byte SHA-256 event hash, the event's identity

  friend bool operator==(const EventFooter&, const EventFooter&) = default;
};

class Event {
 public:
  // `main` must not be null (a programming error ends the process). `backend` is not owned:
  // whoever binds a Backend keeps it alive while the event is used with it.
  explicit Event(std::shared_ptr<const EventPartMain> main, EventHeader header = {},
                 EventFooter footer = {}, Backend* backend = nullptr);

  // Never null.
  std::shared_ptr<const EventPartMain> MainPart;
  EventHeader Header;
  EventFooter Footer;

  // The bound Backend, or nullptr.
  Backend* GetBackend() const { return backend_; }
  void SetBackend(Backend* backend) { backend_ = backend; }
  // The bound Backend, or a stand-in whose every lookup and signing fails with
  // "no Backend bound to event". Rules look things up through this.
  Backend& backend() const;

  // The main part as kind T, or nullptr when it is another kind. The pointer lives as long
  // as this event's main part.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(MainPart.get());
  }

  // ---- record (event.cpp) ----

  // The kind name of the main part (not of the wrapped form: a retention policy answers
  // "EventPartChannelRetentionPolicy").
  std::string_view EventType() const { return MainPart->eventType(); }
  // False only for a message event without AuthorHash.
  bool AuthorExpected() const;
  // The author's account: the key ring AuthorHash through the Backend, then its parent.
  // Errors: "FindAccountKeyRingByHash(%x) failed: %v", "acc.GetParent() failed: %v".
  Result<std::shared_ptr<events::Account>> Account() const;
  // Writes a dump of every field to standard output (a diagnostic aid).
  void Debug() const;

  // ---- serialization (serialize.cpp) ----

  // The signed parts, always of the wrapped form: kind name, "4", PrevHash, ParentHash,
  // ClientCreationTime (8 bytes), AuthorHash, n, the n main parts.
  std::vector<Bytes> PartsAsByteArrays() const;
  // The serialized event: the canonical array of the signed parts, "2", ServerHint,
  // ServerCreationTime, m, the m auxiliary parts, Signature, Hash.
  Bytes Serialize() const;
  // The unwrapped event: for a message that wraps a retention policy or a deletion, a copy
  // with the unwrapped main part and the same header, footer and Backend; otherwise a copy
  // of this event. Failure: "decapsulateMainPart failed: %s" (the same error on every call).
  Result<Event> Decapsulate() const;
  // The same without the copy where nothing is unwrapped: nullopt when the main part stands
  // for itself.
  Result<std::optional<Event>> DecapsulateIfWrapped() const;

  // ---- signing and verification (verify.cpp) ----

  // Completes a locally built event: binds `backend` when given, sets ClientCreationTime to
  // the current time, lets the bound Backend set AuthorHash and Signature, sets Hash.
  // Finalizing twice, or finalizing an EventPartServer event, ends the process. A signing
  // failure of the Backend is returned; the event is then half-done (timed, not signed or
  // hashed) and must be dropped, not sent or finalized again.
  Result<void> Finalize(Backend* backend);
  // The 32-byte event hash: SHA-256 of the canonical array of the signed parts followed by
  // the Signature part.
  Bytes hash() const;
  // False for server, account and key ring events and for messages without AuthorHash.
  bool IsSigned() const;
  // Hash equals hash() (constant time), else "hash mismatch %s %x != %x".
  Result<void> VerifyHash() const;
  // The author key ring's check of the signature (skipped for unsigned events).
  Result<void> VerifySignature() const;
  // The creation-time window (except device, read marker and profile events), unwrapping,
  // then the kind's rules.
  Result<void> VerifyWithoutHashAndSignature() const;
  // VerifyHash, VerifySignature ("verifySignature(%s) failed: %s"), then
  // VerifyWithoutHashAndSignature.
  Result<void> Verify() const;
  // None when PrevHash is empty, else "PrevHash should be empty in %s events".
  Result<void> verifyPrevEmpty() const;
  // Server and client creation times at most 300000 ms apart.
  Result<void> verifyCreationTimes() const;

 private:
  Backend* backend_ = nullptr;
};

}  // namespace quor::events
