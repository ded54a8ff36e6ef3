#pragma once

// Server hints: the short identifier the server assigned to each event, kept beside the
// event's hash. Containers carry them, and requests send them in a header.

#include "quorlib/util/bytes.h"

#include <map>
#include <optional>
#include <string>

namespace quor::quorhints {

// Anything that has an event hash and a server hint: every stored row and record view.
class GetHasherGetServerHinter {
 public:
  virtual ~GetHasherGetServerHinter() = default;
  // The record's event hash.
  virtual Bytes GetHash() const = 0;
  // The record's server hint (empty when it has none).
  virtual Bytes GetServerHint() const = 0;
};

// Map from an event hash (its raw bytes) to that event's server hint. Keys are unique;
// adding an existing key replaces its hint. Iteration order is unspecified (callers must
// not rely on it). Not locked: it belongs to the task that fills it.
class ServerHints {
 public:
  using Map = std::map<Bytes, Bytes, std::less<>>;

  // Adds or replaces the hint of `hash`.
  void Add(BytesView hash, BytesView hint);
  // Adds record.GetHash() -> record.GetServerHint().
  void AddHasherGetServerHinter(const GetHasherGetServerHinter& record);
  bool Contains(BytesView hash) const;
  // The hint of `hash`, or nullopt.
  std::optional<Bytes> Get(BytesView hash) const;
  // The canonical array of all entries as alternating parts hash, hint, hash, hint, ...
  // The empty map gives the single byte 00.
  Bytes Serialize() const;

  bool empty() const { return hints_.empty(); }
  size_t size() const { return hints_.size(); }
  const Map& entries() const { return hints_; }

  friend bool operator==(const ServerHints&, const ServerHints&) = default;

 private:
  Map hints_;
};

}  // namespace quor::quorhints
